#include "KSPlatformInfo.h"
#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

const char* const kFunction = "KSSnapSCSIServerNativeSnapMapper::mapLUNs";

// The registry switch that gives developer-snapshot LUNs an MBR disk type:
// on only for the value 1, read once so that every LUN of a request agrees.
bool ReadDevSnapUseMBR(KSSO::SnapInfo* log) {
    unsigned int useMBR = 0;
    {
        KSPlatformInfo platform;
        unsigned long long value = 0;
        if (platform.getNumber("StorageCore", "nSCSIServerDevSnapUseMBR", value) != 0)
            useMBR = static_cast<unsigned int>(value);
    }
    if (useMBR != 1)
        return false;
    log->logMessage(1, kFunction,
                    "Found reg key [nSCSIServerDevSnapUseMBR], disk type will be MBR");
    return true;
}

// The service finds a developer-snapshot LUN by the snapshot UUID.
std::string DevSnapLunProperties(const std::string& hostName, const std::string& targetIQN,
                                 const std::string& snapUUID, bool useMBR) {
    std::string props =
        " -h " + hostName + " -ti " + targetIQN + " -ssid " + snapUUID + " -sp KsPM";
    if (useMBR)
        props += " -dtype mbr";
    return props;
}

}  // namespace

int KSSnapSCSIServerNativeSnapMapper::mapLUNs(KSSO::SnapInfo** snaps, int count) {
    if (!hasServiceClient(kFunction))
        return 1;
    std::string clientIQN;
    if (!GetClientIQN(m_snapInfo, clientIQN)) {
        m_snapInfo->logMessage(2, kFunction, "Failed to find ClientIQN for map operation.");
        return 1;
    }
    m_snapInfo->logMessage(0, kFunction, "Client IQN[%s]", clientIQN.c_str());

    const bool useMBR = ReadDevSnapUseMBR(m_snapInfo);

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];

        // Every developer snapshot gets a target of its own under a fresh name.
        std::string targetIQN;
        GetScsiTargetIdForDevSnap(targetIQN);
        if (addNewTargetAndRecord(snap, targetIQN, kFunction) != 0)
            return -1;

        HostTextBuffer uuid;
        if (snap->getSnapUUID(uuid.data, &uuid.len) != 0) {
            m_snapInfo->logMessage(2, kFunction, "Failed to get Snap UUID.");
            return -1;
        }

        const std::string props =
            DevSnapLunProperties(m_clientHostName, targetIQN, uuid.text(), useMBR);
        if (createGrantAndRecordLun(snap, targetIQN, KsScsiServer::BStorType(3), props, clientIQN,
                                    kFunction) != 0)
            return -1;
    }
    return 0;
}
