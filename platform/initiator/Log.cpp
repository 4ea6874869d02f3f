#include "initiator/Log.h"

#include <unistd.h>

#include <cerrno>

namespace ksso {
namespace initiator {

void WriteToStandardError(const std::string& message) {
    const std::string line = "ksso initiator: " + message + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere to say it; the answer still fails
        done += static_cast<size_t>(n);
    }
}

std::string Printable(const std::string& text, size_t max) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace initiator
}  // namespace ksso
