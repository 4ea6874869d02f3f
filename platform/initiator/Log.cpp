/*
 * Builds the sink that writes to the platform log and makes outside text printable on one line.
 */
#include "initiator/Log.h"

#include <memory>

namespace ksso {
namespace initiator {

LogSink PlatformLogSink(const os::LogSettings& settings) {
    auto log = std::make_shared<const os::PlatformLog>(settings, "initiator");
    return [log](os::LogLevel level, const std::string& message) { log->write(level, message); };
}

std::string Printable(const std::string& text, size_t max) {
    std::string out;
    for (unsigned char c : text) {
        // The length is tested before adding, so 161 bytes of text give 160 and the dots come on
        // top of max.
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
