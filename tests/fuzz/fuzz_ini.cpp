// The INI reader behind registry.ini and clients.ini: any text either is
// refused with one printable line that names a line of the text, or gives
// sections whose names, keys and values are trimmed and free of what would
// end them, each at a line of its own; writing those back out reads the same
// again.
#include <algorithm>
#include <map>
#include <string>

#include "FuzzInput.h"
#include "config/IniFile.h"

using ksso::config::ConfigError;
using ksso::config::IniFile;

namespace {

bool Trimmed(const std::string& s) {
    const char* blanks = " \t\r\v\f";
    return s.empty() || (std::string(blanks).find(s.front()) == std::string::npos &&
                         std::string(blanks).find(s.back()) == std::string::npos);
}

// Digits, after at most one of the given signs.
bool WholeNumber(const std::string& s, const std::string& signs) {
    size_t i = !s.empty() && signs.find(s[0]) != std::string::npos ? 1 : 0;
    return i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos;
}

bool PrintableLine(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// "fuzz.ini line N: ..." with N a line of the text.
bool NamesALine(const std::string& message, int lines) {
    const std::string start = "fuzz.ini line ";
    if (message.rfind(start, 0) != 0)
        return false;
    const size_t colon = message.find(": ", start.size());
    if (colon == std::string::npos || colon == start.size() || colon - start.size() > 9)
        return false;
    const std::string digits = message.substr(start.size(), colon - start.size());
    if (!WholeNumber(digits, ""))
        return false;
    const int line = std::stoi(digits);
    return line >= 1 && line <= lines;
}

using Texts = std::map<std::string, std::map<std::string, std::string>>;

Texts TextsOf(const IniFile& ini) {
    Texts texts;
    for (const auto& [section, body] : ini.sections()) {
        auto& keys = texts[section];
        for (const auto& [key, value] : body.keys)
            keys[key] = value.text;
    }
    return texts;
}

std::string Write(const IniFile& ini) {
    std::string out;
    for (const auto& [section, body] : ini.sections()) {
        out += "[" + section + "]\n";
        for (const auto& [key, value] : body.keys)
            out += key + "=" + value.text + "\n";  // a value may start with a comment sign
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    IniFile ini;
    try {
        ini = IniFile::Parse(text, "fuzz.ini");
    } catch (const ConfigError& e) {
        const std::string message = e.what();
        FUZZ_REQUIRE(PrintableLine(message));
        FUZZ_REQUIRE(NamesALine(message, lines));
        return 0;
    }
    for (const auto& [section, body] : ini.sections()) {
        FUZZ_REQUIRE(!section.empty() && Trimmed(section) && ini.hasSection(section));
        FUZZ_REQUIRE(section.find_first_of("[]\n") == std::string::npos);
        FUZZ_REQUIRE(body.line >= 1 && body.line <= lines);
        for (const auto& [key, value] : body.keys) {
            FUZZ_REQUIRE(!key.empty() && Trimmed(key) && Trimmed(value.text));
            FUZZ_REQUIRE(key.find_first_of("=\n") == std::string::npos);
            FUZZ_REQUIRE(value.text.find('\n') == std::string::npos);
            FUZZ_REQUIRE(value.line > body.line && value.line <= lines);
            FUZZ_REQUIRE(ini.get(section, key) == value.text);
            // The number readers accept only whole decimal numbers.
            FUZZ_REQUIRE(!ini.getNumber(section, key) || WholeNumber(value.text, "+-"));
            FUZZ_REQUIRE(!ini.getUnsigned(section, key) || WholeNumber(value.text, "+"));
        }
    }
    FUZZ_REQUIRE(TextsOf(IniFile::Parse(Write(ini), "fuzz.ini")) == TextsOf(ini));
    return 0;
}
