#include <string>
#include <vector>

#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

enum class LunAtNumber { Recorded, Another, ListingFailed };

// Whether the LUN that now has the record's number is the record's own, by
// the serial the service gave it. Once this snapshot's unmap has succeeded,
// the number can pass to another LUN (another mount host's map of the same
// target): an unmap sent again must not delete that one. A record without a
// serial, or a number the service no longer lists, is left to DeleteLun.
LunAtNumber WhoseLunAtNumber(KsScsiSrvClient& service, KSSO::SnapInfo* log, const char* function,
                             const std::string& hostName, const SnapSCSILUNDetails& lun) {
    if (lun.LunSerialNum.empty())
        return LunAtNumber::Recorded;
    std::vector<std::string> lines;
    CLmError err = ListTargetLuns(service, hostName, lun.TgtIQN, lines);
    if (err.IsError()) {
        log->logMessage(2, function,
                        "Failed to list LUNs for target[%s]. Err[%s]. LUN Num[%d] was not deleted: "
                        "that it is still this snapshot's could not be checked; repeat the unmap.",
                        lun.TgtIQN.c_str(), err.AsString().c_str(), lun.LunNum);
        return LunAtNumber::ListingFailed;
    }
    const std::string number = std::to_string(lun.LunNum);
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = SplitLunListingLine(line);
        if (fields.size() != 3 || fields[2] != number)
            continue;
        if (fields[0] == lun.LunSerialNum)
            return LunAtNumber::Recorded;
        log->logMessage(1, function,
                        "LUN Num[%d] of Target[%s] has serial [%s], not this snapshot's [%s]: "
                        "this snapshot's LUN is gone already and another took its number, which "
                        "is not deleted.",
                        lun.LunNum, lun.TgtIQN.c_str(), fields[0].c_str(),
                        lun.LunSerialNum.c_str());
        return LunAtNumber::Another;
    }
    return LunAtNumber::Recorded;
}

// Revokes the grant, deletes the LUN, then the target; each step only after
// the one before it succeeded. True when this record is unmapped. A target
// that still serves another initiator is the service's to keep: it refuses the
// deletion, and the record stays marked for unmapping.
bool RemoveLunAndTarget(KsScsiSrvClient& service, KSSO::SnapInfo* log, const char* function,
                        const std::string& hostName, const SnapSCSILUNDetails& lun,
                        const std::string& clientIQN) {
    const char* target = lun.TgtIQN.c_str();
    KsScsiSrvClientRequest::MapHostRequest grant(ServiceRequestHeader(), lun.LunNum, lun.TgtIQN,
                                                 clientIQN);
    CLmError err = service.UnmapHost(grant);
    if (err.IsError()) {
        log->logMessage(2, function,
                        "Failed to unmap host for Lun Num[%d], Target[%s], ClientIQN[%s]. Err[%s].",
                        lun.LunNum, target, clientIQN.c_str(), err.AsString().c_str());
        return false;
    }
    log->logMessage(1, function, "Unmapped LUN Num[%d], Target[%s], Client IQN[%s].", lun.LunNum,
                    target, clientIQN.c_str());

    switch (WhoseLunAtNumber(service, log, function, hostName, lun)) {
        case LunAtNumber::ListingFailed:
            return false;
        case LunAtNumber::Another:
            break;
        case LunAtNumber::Recorded:
            err = service.DeleteLun(KsScsiSrvClientRequest::DeleteLunRequest(
                ServiceRequestHeader(), lun.LunNum, lun.TgtIQN));
            if (err.IsError()) {
                log->logMessage(2, function, "Failed to delete LUN Num[%d], Target[%s]. Err[%s].",
                                lun.LunNum, target, err.AsString().c_str());
                return false;
            }
            log->logMessage(1, function, "Deleted LUN Num[%d], Target[%s].", lun.LunNum, target);
            break;
    }

    err = service.DeleteTarget(
        KsScsiSrvClientRequest::DeleteTargetRequest(ServiceRequestHeader(), lun.TgtIQN));
    if (err.IsError()) {
        log->logMessage(2, function, "Failed to delete target[%s]. Err[%s].", target,
                        err.AsString().c_str());
        return false;
    }
    log->logMessage(1, function, "Deleted target[%s].", target);
    return true;
}

}  // namespace

// A failed service call marks its record and the request goes on; only a
// missing client IQN or unreadable LUN details end it.
int KSSnapSCSIServerSnapMapper::unmapLUNsCommon(KSSO::SnapInfo** snaps, int count,
                                                const UnmapVariant& variant) {
    if (!hasServiceClient(variant.function))
        return 1;
    std::string clientIQN;
    if (!GetClientIQN(m_snapInfo, clientIQN)) {
        m_snapInfo->logMessage(2, variant.function, "%s", variant.noClientIQNMessage);
        return 1;
    }
    m_snapInfo->logMessage(0, variant.function, "Client IQN[%s]", clientIQN.c_str());

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];
        SnapSCSILUNDetails lun;
        if (!ParseSCSILunDetails(snap, lun, false)) {
            m_snapInfo->logMessage(2, variant.function, "Failed to get LUN details.");
            return 1;
        }
        if (variant.emptyTargetIsUnmapped && lun.TgtIQN.empty()) {
            m_snapInfo->logMessage(1, variant.function,
                                   "No target found in unmap operation. Unmap successful.");
            snap->setSnapStatus(KSSO::SnapUnmapped);
            continue;
        }
        bool unmapped = RemoveLunAndTarget(*m_scsiSrvClient, m_snapInfo, variant.function,
                                           m_clientHostName, lun, clientIQN);
        snap->setSnapStatus(unmapped ? KSSO::SnapUnmapped : KSSO::SnapUnmapRequested);
    }
    return 0;
}

int KSSnapSCSIServerNativeSnapMapper::unmapLUNs(KSSO::SnapInfo** snaps, int count) {
    static const UnmapVariant kVariant{"KSSnapSCSIServerNativeSnapMapper::unmapLUNs",
                                       "Failed to find ClientIQN for map operation.", false};
    return unmapLUNsCommon(snaps, count, kVariant);
}
