// Where the configuration readers say that a file is broken when their caller
// can only be answered "no value".
#pragma once

#include <string>

namespace ksso {
namespace config {

// "ksso config: MESSAGE" and a newline on standard error, in one write, so
// that lines of threads reporting at once do not interleave.
void ReportConfigProblem(const std::string& message);

}  // namespace config
}  // namespace ksso
