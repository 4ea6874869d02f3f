// The INI reader behind registry.ini and clients.ini: any text either reads
// as empty (malformed) or gives sections whose names, keys and values are
// trimmed and free of what would end them, and writing those back out reads
// the same again.
#include <string>

#include "FuzzInput.h"
#include "config/IniFile.h"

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

std::string Write(const IniFile& ini) {
    std::string out;
    for (const auto& [section, keys] : ini.sections()) {
        out += "[" + section + "]\n";
        for (const auto& [key, value] : keys)
            out += key + "=" + value + "\n";  // a value may start with a comment sign
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const IniFile ini = IniFile::Parse(text);
    for (const auto& [section, keys] : ini.sections()) {
        FUZZ_REQUIRE(!section.empty() && Trimmed(section) && ini.hasSection(section));
        FUZZ_REQUIRE(section.find_first_of("[]\n") == std::string::npos);
        for (const auto& [key, value] : keys) {
            FUZZ_REQUIRE(!key.empty() && Trimmed(key) && Trimmed(value));
            FUZZ_REQUIRE(key.find_first_of("=\n") == std::string::npos);
            FUZZ_REQUIRE(value.find('\n') == std::string::npos);
            FUZZ_REQUIRE(ini.get(section, key) == value);
            // The number readers accept only whole decimal numbers.
            FUZZ_REQUIRE(!ini.getNumber(section, key) || WholeNumber(value, "+-"));
            FUZZ_REQUIRE(!ini.getUnsigned(section, key) || WholeNumber(value, "+"));
        }
    }
    FUZZ_REQUIRE(IniFile::Parse(Write(ini)).sections() == ini.sections());
    return 0;
}
