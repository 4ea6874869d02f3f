// What is wrong with a configuration file, as one line that names the file,
// the line and the problem, so that whoever reads it can fix the file.
#pragma once

#include <stdexcept>
#include <string>

namespace ksso {
namespace config {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text from the file for such a message: bytes outside printable ASCII
// shown as \xNN and long text cut, so the message stays one short line.
inline std::string Escaped(const std::string& text) {
    constexpr size_t kMax = 80;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == kMax) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string Quoted(const std::string& text) {
    return "\"" + Escaped(text) + "\"";
}

}  // namespace config
}  // namespace ksso
