// The INI files of the platform layers: registry.ini and clients.ini in the
// directory named by KSSO_CONFIG_DIR (default /etc/ksso).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ksso {
namespace config {

class IniFile {
public:
    // A missing, unreadable or malformed file gives an empty IniFile.
    static IniFile Load(const std::string& path);
    static IniFile Parse(const std::string& text);  // empty on malformed text

    bool hasSection(const std::string& section) const;
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // A value that is not a whole decimal number (optional sign) is no value.
    std::optional<long long> getNumber(const std::string& section, const std::string& key) const;
    // A whole decimal number (optional '+') that fits 64 bits unsigned; else no value.
    std::optional<unsigned long long> getUnsigned(const std::string& section,
                                                  const std::string& key) const;

    const std::map<std::string, std::map<std::string, std::string>>& sections() const {
        return sections_;
    }

private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

std::string ConfigDir();  // $KSSO_CONFIG_DIR, or /etc/ksso
IniFile LoadRegistry();   // ConfigDir()/registry.ini
IniFile LoadClients();    // ConfigDir()/clients.ini

}  // namespace config
}  // namespace ksso
