// One map or unmap request from a snapshot-set file, as a host framework runs it.
#pragma once

#include <ostream>
#include <string>

#include "Cli.h"

namespace ksso {
namespace harness {

constexpr int kExitOk = 0;
constexpr int kExitRequestFailed = 1;  // the entry point answered a failure
constexpr int kExitHarnessError = 2;   // the request could not be run or written back
// 3, kExitRecordsFailed (Outcome.h): answered 0, but a record did not succeed.

// Loads the file and the plug-in, calls the entry point, prints the log and the
// table to `out`, and writes the records back. Errors of the harness go to `err`.
int RunRequest(const Options& options, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err);

}  // namespace harness
}  // namespace ksso
