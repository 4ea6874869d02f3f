#include "os/ProcessRunner.h"

namespace ksso {
namespace os {
// TODO(issue 2)
RunResult RunProcess(const std::vector<std::string>&, const RunOptions&) {
    RunResult r;
    r.error = "not built";
    return r;
}
}  // namespace os
}  // namespace ksso
