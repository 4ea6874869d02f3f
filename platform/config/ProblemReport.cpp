#include "config/ProblemReport.h"

#include <unistd.h>

#include <cerrno>

namespace ksso {
namespace config {

void ReportConfigProblem(const std::string& message) {
    const std::string line = "ksso config: " + message + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere to say it; the caller still gets no value
        done += static_cast<size_t>(n);
    }
}

}  // namespace config
}  // namespace ksso
