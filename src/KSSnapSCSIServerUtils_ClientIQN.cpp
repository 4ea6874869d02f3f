// The mount host's initiator name, and the initiator's node database clean-up.
#include <memory>
#include <utility>

#include "KSClient.h"
#include "KSPlatformInfo.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

const char* const kClientIqnFunction = "KSSnapSCSIServerUtils::GetClientIQN";

enum class HostIQN { Refused, None, Given };

// The IQN the host record holds for the client. A length of 0 is the host's
// "none"; otherwise the text is read bounded by the buffer, whatever the
// length says.
HostIQN ReadHostClientInitiatorIQN(KSSO::SnapInfo* snap, std::string& iqn) {
    char buf[1024] = {};
    int len = sizeof buf;
    if (snap->getClientInitiatorIQN(buf, &len) == 1)
        return HostIQN::Refused;
    if (len == 0)
        return HostIQN::None;
    iqn.assign(buf, strnlen(buf, sizeof buf));
    return HostIQN::Given;
}

}  // namespace

bool GetClientIQN(KSSO::SnapInfo* snap, std::string& clientIQN) {
    int hostId = 0;
    snap->getValue(KSSO::GET_VALUE_MOUNT_HOST_ID, &hostId);
    KSClient client(static_cast<long long>(hostId));
    std::shared_ptr<ClientProperties> props = client.getClientProperties(nullptr);
    if (!props) {
        snap->logMessage(2, kClientIqnFunction, "Failed to get client properties for host id [%d].",
                         hostId);
        return false;
    }

    props->getDevsnapInitiatorIQN(clientIQN, nullptr);
    if (!clientIQN.empty())
        return true;

    HostIQN fromHost = ReadHostClientInitiatorIQN(snap, clientIQN);
    if (fromHost == HostIQN::Refused) {
        snap->logMessage(2, kClientIqnFunction, "Failed to get client IQN.");
        return false;
    }
    if (fromHost == HostIQN::None) {
        KSPlatformInfo platform;
        std::string registryIQN;
        if (platform.getString("ClientCore", "sSCSIServerClientIQN", registryIQN) != 0)
            clientIQN = registryIQN;
    }

    if (clientIQN.empty()) {
        snap->logMessage(3, kClientIqnFunction, "No Client IQN found to map LUNs.");
        return false;
    }
    return true;
}

bool deleteiSCSIIQNFromiSCSIAdmDb(KsISCSI* initiator, std::string hostName, std::string targetIQN) {
    if (initiator == nullptr)
        return true;
    // The initiator library's Linux instances are always of this class.
    return static_cast<KsISCSILinuxRedhat*>(initiator)->DeleteiSCSIIQNFromiSCSIAdmDb(
        std::move(hostName), std::move(targetIQN));
}
