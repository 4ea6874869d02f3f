/*
 * Finds the configuration directory and loads each INI file from it in two steps, syntax first and
 * schema second. The strict loaders let ConfigError out, while the OrEmpty ones turn it into a
 * report and an empty IniFile.
 */
#include "config/ConfigFiles.h"

#include <cstdlib>

#include "config/ProblemReport.h"
#include "config/Schema.h"

namespace ksso {
namespace config {
namespace {

constexpr const char* kDefaultConfigDir = "/etc/ksso";

IniFile LoadChecked(const std::string& name, const FileSchema& schema) {
    IniFile ini = IniFile::Load(ConfigDir() + "/" + name);
    Check(ini, schema);
    return ini;
}

// Only ConfigError is caught here, so any other exception still reaches the caller.
IniFile OrEmpty(IniFile (*load)()) {
    try {
        return load();
    } catch (const ConfigError& e) {
        ReportConfigProblem(std::string(e.what()) +
                            "; every setting of this file reads as unset until it is fixed");
        return IniFile();
    }
}

}  // namespace

std::string ConfigDir() {
    const char* dir = std::getenv("KSSO_CONFIG_DIR");
    // A variable that is set but empty counts as unset.
    return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string(kDefaultConfigDir);
}

IniFile LoadRegistry() {
    return LoadChecked("registry.ini", RegistrySchema());
}

IniFile LoadClients() {
    return LoadChecked("clients.ini", ClientsSchema());
}

IniFile RegistryOrEmpty() {
    return OrEmpty(LoadRegistry);
}

IniFile ClientsOrEmpty() {
    return OrEmpty(LoadClients);
}

}  // namespace config
}  // namespace ksso
