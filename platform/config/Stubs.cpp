// TODO(issue 2): the INI-backed configuration.
#include "KSClient.h"
#include "KSPlatformInfo.h"

// Holds no data; it is defined before the constructor because new needs a complete type.
struct KSPlatformInfo::Impl {};
KSPlatformInfo::KSPlatformInfo() : impl_(new Impl) {}
KSPlatformInfo::~KSPlatformInfo() = default;
std::string KSPlatformInfo::getPhysicalMachine() {
    return std::string();
}
// Returns non-zero without writing the string, so the caller's value stays as it was.
int KSPlatformInfo::getClientHostNameMangled(const char*, std::string&) {
    return 1;
}
// Returns 0 whatever is asked, and likewise leaves the output untouched.
int KSPlatformInfo::getString(const char*, const char*, std::string&) {
    return 0;
}
int KSPlatformInfo::getNumber(const char*, const char*, unsigned long long&) {
    return 0;
}

struct ClientProperties::Impl {};
ClientProperties::ClientProperties(long long) : impl_(new Impl) {}
ClientProperties::~ClientProperties() = default;
int ClientProperties::getISCSIPort(int&, void*) {
    return 1;
}
int ClientProperties::getDevsnapInitiatorIQN(std::string&, void*) {
    return 1;
}

KSClient::KSClient(long long clientId) : id_(clientId) {}
KSClient::~KSClient() = default;
int KSClient::getNetworkHostname(std::string&, void*) {
    return 1;
}
// The pointer is null for every client, so a caller must test it before use.
std::shared_ptr<ClientProperties> KSClient::getClientProperties(void*) {
    return nullptr;
}

Subclient::Subclient(unsigned long subclientId) : id_(subclientId) {}
Subclient::~Subclient() = default;
// Non-zero marks the subclient as unknown; the flag is not set, so it must not be read.
int Subclient::isDevSnapSubclient(bool&, void*) {
    return 1;
}
