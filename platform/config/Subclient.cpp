// Subclient over the [subclient N] sections of clients.ini.
#include "KSClient.h"
#include "config/ConfigFiles.h"

Subclient::Subclient(unsigned long subclientId) : id_(subclientId) {}
Subclient::~Subclient() = default;

// A subclient without a section is unknown (non-zero), and so is every one
// while clients.ini is broken. In its section, "devsnap = 1" marks a
// developer-snapshot subclient; "devsnap = 0" or no devsnap key an ordinary
// one (the schema allows nothing else).
int Subclient::isDevSnapSubclient(bool& isDevSnap, void*) {
    const ksso::config::IniFile clients = ksso::config::ClientsOrEmpty();
    const std::string section = "subclient " + std::to_string(id_);
    if (!clients.hasSection(section))
        return 1;
    isDevSnap = clients.getNumber(section, "devsnap").value_or(0) == 1;
    return 0;
}
