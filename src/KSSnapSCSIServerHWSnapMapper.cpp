#include "KSSnapSCSIServerHWSnapMapper.h"

#include <string>
#include <vector>

#include "KSSnapSCSIServerUtils.h"

namespace {

const char* const kMapFunction = "KSSnapSCSIServerHWSnapMapper::mapLUNs";

// What the service's listing says about a snapshot's target.
enum class TargetState { Unusable, Empty, WithoutClientLun, ClientLunFound };

// Lists the target's LUNs and looks for the line granting one to clientIQN;
// lunNum gets that line's LUN-number field as the service wrote it. A line in
// another format makes the listing unusable: nothing past it can be trusted.
TargetState InspectTarget(KsScsiSrvClient& service, KSSO::SnapInfo* log,
                          const std::string& hostName, const std::string& targetIQN,
                          const std::string& clientIQN, std::string& lunNum) {
    const char* target = targetIQN.c_str();
    std::vector<std::string> lines;
    CLmError err = ListTargetLuns(service, hostName, targetIQN, lines);
    if (err.IsError()) {
        log->logMessage(2, kMapFunction, "Failed to list luns for target[%s]. Err[%s]", target,
                        err.AsString().c_str());
        return TargetState::Unusable;
    }
    if (lines.empty())
        return TargetState::Empty;

    log->logMessage(0, kMapFunction, "Target[%s] already exists. No. of LUNs found[%d]", target,
                    static_cast<int>(lines.size()));
    for (const std::string& line : lines) {
        std::vector<std::string> fields = SplitLunListingLine(line);
        if (fields.size() != 3) {
            log->logMessage(2, kMapFunction, "Invalid lun format, lun='%s'", line.c_str());
            return TargetState::Unusable;
        }
        if (fields[1] == clientIQN) {
            lunNum = fields[2];
            return TargetState::ClientLunFound;
        }
    }
    return TargetState::WithoutClientLun;
}

bool AddTarget(KsScsiSrvClient& service, KSSO::SnapInfo* log, const std::string& targetIQN) {
    const char* target = targetIQN.c_str();
    log->logMessage(0, kMapFunction, "Target[%s] doesn't exist. Adding..", target);
    CLmError err = service.AddTarget(
        KsScsiSrvClientRequest::CreateTargetRequest(ServiceRequestHeader(), targetIQN, ""));
    if (err.IsError()) {
        log->logMessage(2, kMapFunction, "Failed to add target[%s]. Err[%s]", target,
                        err.AsString().c_str());
        return false;
    }
    log->logMessage(0, kMapFunction, "SCSI target[%s] added successfully.", target);
    return true;
}

std::string HardwareLunProperties(const std::string& hostName, const std::string& targetIQN,
                                  const std::string& devicePath) {
    return " -h " + hostName + " -ti " + targetIQN + " -path " + devicePath +
           " -sp KsPM -dtype raw -vtype disk";
}

}  // namespace

// A hardware snapshot device's target name is the same on every call, so the
// target may already exist: a LUN already granted to the client is reused, a
// target without one gets a new LUN, and only an empty listing adds the target.
int KSSnapSCSIServerHWSnapMapper::mapLUNs(KSSO::SnapInfo** snaps, int count) {
    if (!hasServiceClient(kMapFunction))
        return 1;
    std::string clientIQN;
    if (!GetClientIQN(m_snapInfo, clientIQN)) {
        m_snapInfo->logMessage(2, kMapFunction, "Failed to find ClientIQN for map operation.");
        return 1;
    }
    m_snapInfo->logMessage(0, kMapFunction, "Client IQN[%s]", clientIQN.c_str());

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];
        std::string targetIQN;
        GetScsiTargetIdForSnapDevice(snap, targetIQN);
        const char* target = targetIQN.c_str();
        m_snapInfo->logMessage(0, kMapFunction, "Target IQN[%s].", target);

        std::string lunNum;
        switch (InspectTarget(*m_scsiSrvClient, m_snapInfo, m_clientHostName, targetIQN, clientIQN,
                              lunNum)) {
            case TargetState::Unusable:
                return -1;
            case TargetState::ClientLunFound:
                // The listing gives no serial, so the reused LUN is recorded
                // by number alone.
                snap->setMetadata(KSSO::SM_MDT_SCSI_TARGET_IQN, target);
                snap->setMetadata(KSSO::SM_MDT_SCSI_LUN_PROP, (lunNum + "||").c_str());
                continue;
            case TargetState::Empty:
                if (!AddTarget(*m_scsiSrvClient, m_snapInfo, targetIQN))
                    return -1;
                break;
            case TargetState::WithoutClientLun:
                break;  // the new LUN goes into the existing target
        }

        snap->setMetadata(KSSO::SM_MDT_SCSI_TARGET_IQN, target);
        HostTextBuffer device;
        if (snap->getMappedSnapDevice(device.data, &device.len) != 0) {
            m_snapInfo->logMessage(2, kMapFunction, "Failed to get mapped snap device.");
            return -1;
        }
        if (createGrantAndRecordLun(
                snap, targetIQN, KsScsiServer::BStorType(2),
                HardwareLunProperties(m_clientHostName, targetIQN, device.text()), clientIQN,
                kMapFunction) != 0)
            return -1;
    }
    return 0;
}

int KSSnapSCSIServerHWSnapMapper::unmapLUNs(KSSO::SnapInfo** snaps, int count) {
    static const UnmapVariant kVariant{"KSSnapSCSIServerHWSnapMapper::unmapLUNs",
                                       "Failed to find Client IQN for map operation.", true};
    return unmapLUNsCommon(snaps, count, kVariant);
}

int KSSnapSCSIServerHWSnapMapper::discoverDevices(KSSO::SnapInfo** snaps, int count) {
    static const DiscoverVariant kVariant{"KSSnapSCSIServerHWSnapMapper::discoverDevices", true};
    return discoverDevicesCommon(snaps, count, kVariant);
}

int KSSnapSCSIServerHWSnapMapper::unDiscoverDevices(KSSO::SnapInfo** snaps, int count) {
    return unDiscoverDevicesCommon(snaps, count, "KSSnapSCSIServerHWSnapMapper::unDiscoverDevices");
}

int KSSnapSCSIServerHWSnapMapper::reMapLUNs(KSSO::SnapInfo**, int) {
    return reMapLUNsRefused();
}
