// One map or unmap request from a snapshot-set file, as a host framework runs it.
#pragma once

#include <ostream>
#include <string>

#include "Cli.h"

namespace ksso {
namespace harness {

// Exit statuses, by cause and the same for every command (ksso-host(1)):
constexpr int kExitOk = 0;             // done: every record succeeded, every check passed
constexpr int kExitRequestFailed = 1;  // it failed: nothing got done, a check found a problem
constexpr int kExitHarnessError = 2;   // it could not be run: command line, file, plug-in
// 3, kExitPartlyDone (Outcome.h): some records succeeded and others did not.

// Loads the file and the plug-in, calls the entry point, prints the log and the
// table to `out`, and writes the records back. Errors of the harness go to `err`.
int RunRequest(const Options& options, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err);

}  // namespace harness
}  // namespace ksso
