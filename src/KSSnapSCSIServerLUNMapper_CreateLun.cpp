/*
 * Sends the requests that put a LUN behind a target and records the results on the snapshot. A
 * caller with a new target name runs addNewTargetAndRecord first, because createGrantAndRecordLun
 * expects the target to exist. Both use m_scsiSrvClient unchecked, so hasServiceClient must have
 * passed before either is called.
 */
#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

int KSSnapSCSIServerSnapMapper::addNewTargetAndRecord(KSSO::SnapInfo* snap,
                                                      const std::string& targetIQN,
                                                      const char* function) {
    KsScsiSrvClientRequest::CreateTargetRequest addTarget(ServiceRequestHeader(), targetIQN, "");
    CLmError err = m_scsiSrvClient->AddTarget(addTarget);
    if (err.IsError()) {
        m_snapInfo->logMessage(2, function, "Failed to add target. Err[%s]",
                               err.AsString().c_str());
        return -1;
    }
    m_snapInfo->logMessage(0, function, "SCSI target[%s]", targetIQN.c_str());
    // Written only after the service accepted the target, so a failed add leaves the snapshot's
    // metadata as it was.
    snap->setMetadata(KSSO::SM_MDT_SCSI_TARGET_IQN, targetIQN.c_str());
    return 0;
}

int KSSnapSCSIServerSnapMapper::createGrantAndRecordLun(
    KSSO::SnapInfo* snap, const std::string& targetIQN, KsScsiServer::BStorType type,
    const std::string& props, const std::string& clientIQN, const char* function) {
    std::string serial;
    int lunNum = -1;
    KsScsiSrvClientRequest::CreateLunRequest createLun(ServiceRequestHeader(), targetIQN, type,
                                                       props);
    // Creation has to come before the grant, which names the LUN by the number handed back here in
    // lunNum.
    CLmError err = m_scsiSrvClient->CreateLun(createLun, serial, lunNum);
    if (err.IsError()) {
        m_snapInfo->logMessage(2, function, "Failed to create LUN. Err[%s]",
                               err.AsString().c_str());
        return -1;
    }
    m_snapInfo->logMessage(0, function, "LUN Serial Num[%s], LUN Num[%d]", serial.c_str(), lunNum);

    KsScsiSrvClientRequest::MapHostRequest grant(ServiceRequestHeader(), lunNum, targetIQN,
                                                 clientIQN);
    err = m_scsiSrvClient->MapHost(grant);
    if (err.IsError()) {
        m_snapInfo->logMessage(
            2, function,
            "Failed to map LUN to host, Lun Num[%d], Target[%s], Client IQN[%s]. Err[%s]", lunNum,
            targetIQN.c_str(), clientIQN.c_str(), err.AsString().c_str());
        // The LUN already exists in the target at this point, but the snapshot's LUN metadata and
        // status are still unchanged.
        return -1;
    }

    snap->setMetadata(KSSO::SM_MDT_SCSI_LUN_PROP,
                      FormatLunProperties(lunNum, serial, clientIQN).c_str());
    // Set last, so a snapshot gets the mapped status here only once its LUN is created, granted
    // and recorded.
    snap->setSnapStatus(KSSO::SnapMapped);
    return 0;
}
