// KSClient and ClientProperties over the [client N] sections of clients.ini.
#include <limits>

#include "KSClient.h"
#include "config/ConfigFiles.h"

namespace {

std::string ClientSection(long long clientId) {
    return "client " + std::to_string(clientId);
}

}  // namespace

struct ClientProperties::Impl {
    std::optional<long long> port;
    std::optional<std::string> devsnapInitiatorIQN;
};

ClientProperties::ClientProperties(long long clientId) : impl_(new Impl) {
    const ksso::config::IniFile clients = ksso::config::ClientsOrEmpty();
    const std::string section = ClientSection(clientId);
    impl_->port = clients.getNumber(section, "iscsi_port");
    impl_->devsnapInitiatorIQN = clients.get(section, "devsnap_initiator_iqn");
}
ClientProperties::~ClientProperties() = default;

// The schema keeps iscsi_port at most 65535 and within an int; 0 or less is
// delivered as it is, and its reader takes it for no port. The check here
// stays so that no other value can ever be handed on as a port.
int ClientProperties::getISCSIPort(int& port, void*) {
    if (!impl_->port || *impl_->port < std::numeric_limits<int>::min() || *impl_->port > 65535)
        return 1;
    port = static_cast<int>(*impl_->port);
    return 0;
}

int ClientProperties::getDevsnapInitiatorIQN(std::string& iqn, void*) {
    if (!impl_->devsnapInitiatorIQN)
        return 1;
    iqn = *impl_->devsnapInitiatorIQN;
    return 0;
}

KSClient::KSClient(long long clientId) : id_(clientId) {}
KSClient::~KSClient() = default;

// An empty host name cannot be reached, so it counts as none.
int KSClient::getNetworkHostname(std::string& hostName, void*) {
    std::optional<std::string> name =
        ksso::config::ClientsOrEmpty().get(ClientSection(id_), "hostname");
    if (!name || name->empty())
        return 1;
    hostName = *name;
    return 0;
}

std::shared_ptr<ClientProperties> KSClient::getClientProperties(void*) {
    if (!ksso::config::ClientsOrEmpty().hasSection(ClientSection(id_)))
        return nullptr;
    return std::make_shared<ClientProperties>(id_);
}
