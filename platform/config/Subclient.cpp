// Subclient over the [subclient N] sections of clients.ini.
#include "KSClient.h"
#include "config/IniFile.h"

Subclient::Subclient(unsigned long subclientId) : id_(subclientId) {}
Subclient::~Subclient() = default;

// A subclient without a section is unknown (non-zero). In its section,
// "devsnap = 1" marks a developer-snapshot subclient and any other number, or
// no devsnap key, an ordinary one; a devsnap that is not a number is unknown.
int Subclient::isDevSnapSubclient(bool& isDevSnap, void*) {
    const ksso::config::IniFile clients = ksso::config::LoadClients();
    const std::string section = "subclient " + std::to_string(id_);
    if (!clients.hasSection(section))
        return 1;
    if (!clients.get(section, "devsnap")) {
        isDevSnap = false;
        return 0;
    }
    std::optional<long long> devsnap = clients.getNumber(section, "devsnap");
    if (!devsnap)
        return 1;
    isDevSnap = *devsnap == 1;
    return 0;
}
