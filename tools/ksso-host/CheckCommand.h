// ksso-host check: whether this host's configuration and services are ready
// for the plug-in, one line per check, with what to fix.
#pragma once

#include <ostream>
#include <vector>

#include "Checks.h"
#include "Cli.h"

namespace ksso {
namespace harness {

constexpr int kExitChecksPassed = 0;
constexpr int kExitChecksFailed = 1;

// Every check, in the order they are printed.
std::vector<CheckLine> RunChecks(const Options& options);

// "ok: ...", "problem: ...", "warning: ...", "skipped: ..." lines and a count.
// A problem of a side that was not asked for (--storage-host, --mount-host;
// neither asks for both) is shown as a warning. Answers the exit status.
int ReportChecks(const std::vector<CheckLine>& lines, const Options& options, std::ostream& out);

int RunCheck(const Options& options, std::ostream& out);

}  // namespace harness
}  // namespace ksso
