/*
 * Prepares text for a log line: OneLine escapes control bytes and cuts long input, and
 * UtcTimestamp renders a clock reading with milliseconds. Neither keeps state between calls.
 */
#include "os/LogText.h"

#include <time.h>

#include <cstdio>

namespace ksso {
namespace os {

std::string OneLine(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < kMaxLogText ? text.size() : kMaxLogText);
    for (unsigned char c : text) {
        // Tested before each byte, so the result can pass the cap slightly: 7999 bytes plus a
        // four-byte escape plus the dots makes 8006.
        if (out.size() >= kMaxLogText) {
            out += "...";
            break;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High half first, both digits even when one is zero: 0x1b ends as \x1b, 0x07 as \x07.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm utc;
    // Fails when the year does not fit an int.
    if (::gmtime_r(&seconds, &utc) == nullptr)
        return "0000-00-00T00:00:00.000Z";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace os
}  // namespace ksso
