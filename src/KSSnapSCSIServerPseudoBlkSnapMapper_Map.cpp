/*
 * Exposes pseudo-block snapshots to the mount host's initiator, giving each one a new target and a
 * LUN over its mapped device. The client IQN is looked up once and shared by all records of the
 * request. For each record the target comes first, since the LUN properties name it. The first
 * failure returns -1 and leaves the remaining records untouched.
 */
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

const char* const kFunction = "KSSnapSCSIServerPseudoBlkSnapMapper::mapLUNs";

// The service finds a pseudo-block LUN by its device path and UUID and lays a
// GPT over it.
std::string PseudoBlkLunProperties(const std::string& hostName, const std::string& targetIQN,
                                   const std::string& devicePath, const std::string& snapUUID) {
    return " -h " + hostName + " -ti " + targetIQN + " -path " + devicePath + " -sp KsPM" +
           " -devuuid " + snapUUID + " -dtype gpt";
}

}  // namespace

int KSSnapSCSIServerPseudoBlkSnapMapper::mapLUNs(KSSO::SnapInfo** snaps, int count) {
    if (!hasServiceClient(kFunction))
        return 1;
    std::string clientIQN;
    if (!GetClientIQN(m_snapInfo, clientIQN)) {
        m_snapInfo->logMessage(2, kFunction, "Failed to find ClientIQN for map operation.");
        return 1;
    }
    m_snapInfo->logMessage(0, kFunction, "Client IQN[%s]", clientIQN.c_str());

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];

        HostTextBuffer uuid;
        if (snap->getSnapUUID(uuid.data, &uuid.len) != 0) {
            m_snapInfo->logMessage(2, kFunction, "Failed to get Snap UUID.");
            return -1;
        }
        const std::string snapUUID = uuid.text();

        // The name carries a fresh GUID, so the target never exists yet.
        std::string targetIQN;
        // Only the target name is folded to lower case with '_' turned into '.': a UUID "AB_1"
        // ends the name as ".ab.1", while the properties below still carry "AB_1".
        GetScsiTargetIdForDevice(snapUUID, targetIQN);
        if (addNewTargetAndRecord(snap, targetIQN, kFunction) != 0)
            return -1;

        HostTextBuffer device;
        // The device path must already be on the record, as the LUN is built from it.
        if (snap->getMappedSnapDevice(device.data, &device.len) != 0) {
            m_snapInfo->logMessage(2, kFunction, "Failed to get mapped snap device.");
            return -1;
        }

        const std::string props =
            PseudoBlkLunProperties(m_clientHostName, targetIQN, device.text(), snapUUID);
        m_snapInfo->logMessage(0, kFunction, "sBstorProps[%s]", props.c_str());
        if (createGrantAndRecordLun(snap, targetIQN, KsScsiServer::BStorType(4), props, clientIQN,
                                    kFunction) != 0)
            return -1;
    }
    return 0;
}
