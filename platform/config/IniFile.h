// The INI syntax of registry.ini and clients.ini: sections of "key = value"
// lines, each remembered with its line so that a later check can name it.
// What the names and values must be is the schema's business (Schema.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/ConfigError.h"

namespace ksso {
namespace config {

struct IniValue {
    std::string text;
    int line = 0;
};

struct IniSection {
    int line = 0;  // of its "[name]" header
    std::map<std::string, IniValue> keys;
};

class IniFile {
public:
    // A missing file is an empty IniFile. One that cannot be read, is no
    // regular file, is too large or is malformed throws ConfigError.
    static IniFile Load(const std::string& path);
    // Throws ConfigError "<fileName> line N: <problem>" at the first line that
    // is malformed or repeats a section or a key.
    static IniFile Parse(const std::string& text, const std::string& fileName);

    IniFile() = default;
    explicit IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

    const std::string& fileName() const { return fileName_; }
    // "<file> line N", the start of every message about that line.
    std::string at(int line) const { return fileName_ + " line " + std::to_string(line); }

    bool hasSection(const std::string& section) const;
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // A value that is not a whole decimal number (optional sign) is no value.
    std::optional<long long> getNumber(const std::string& section, const std::string& key) const;
    // A whole decimal number (optional '+') that fits 64 bits unsigned; else no value.
    std::optional<unsigned long long> getUnsigned(const std::string& section,
                                                  const std::string& key) const;

    const std::map<std::string, IniSection>& sections() const { return sections_; }

private:
    std::string fileName_;
    std::map<std::string, IniSection> sections_;
};

// The number readers behind getNumber and getUnsigned, for other text of the
// files (section ids) to be read the same way.
std::optional<long long> ParseNumber(const std::string& text);
std::optional<unsigned long long> ParseUnsigned(const std::string& text);

}  // namespace config
}  // namespace ksso
