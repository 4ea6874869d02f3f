// KSPlatformInfo over registry.ini, read once when the object is made. While
// the file is broken every setting has no value (and why is reported).
#include <limits.h>
#include <unistd.h>

#include "KSPlatformInfo.h"
#include "config/ConfigFiles.h"

namespace {

constexpr const char* kPlatformSection = "Platform";

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

}  // namespace

struct KSPlatformInfo::Impl {
    ksso::config::IniFile registry = ksso::config::RegistryOrEmpty();

    // An empty setting counts as unset, so the default applies.
    std::string platformSetting(const char* key) const {
        return registry.get(kPlatformSection, key).value_or(std::string());
    }
};

KSPlatformInfo::KSPlatformInfo() : impl_(new Impl) {}
KSPlatformInfo::~KSPlatformInfo() = default;

std::string KSPlatformInfo::getPhysicalMachine() {
    std::string name = impl_->platformSetting("sPhysicalMachine");
    return name.empty() ? LocalHostName() : name;
}

// The mangling is a plain mapping: this machine (its physical machine name, or
// no name at all) is known to the target service as sClientHostName when that
// is set, else by its physical machine name; any other machine keeps its name
// unchanged. Nothing else is done to the text.
int KSPlatformInfo::getClientHostNameMangled(const char* physicalMachine, std::string& hostName) {
    const std::string self = getPhysicalMachine();
    const std::string asked =
        (physicalMachine != nullptr && *physicalMachine != '\0') ? physicalMachine : self;
    std::string mangled = asked;
    if (asked == self) {
        std::string configured = impl_->platformSetting("sClientHostName");
        if (!configured.empty())
            mangled = configured;
    }
    if (mangled.empty())
        return 1;
    hostName = mangled;
    return 0;
}

int KSPlatformInfo::getString(const char* section, const char* name, std::string& value) {
    if (section == nullptr || name == nullptr)
        return 0;
    std::optional<std::string> found = impl_->registry.get(section, name);
    if (!found)
        return 0;
    value = *found;
    return 1;
}

// Only a value that is an unsigned decimal number is delivered; a negative or
// otherwise non-numeric value is no value.
int KSPlatformInfo::getNumber(const char* section, const char* name, unsigned long long& value) {
    if (section == nullptr || name == nullptr)
        return 0;
    std::optional<unsigned long long> found = impl_->registry.getUnsigned(section, name);
    if (!found)
        return 0;
    value = *found;
    return 1;
}
