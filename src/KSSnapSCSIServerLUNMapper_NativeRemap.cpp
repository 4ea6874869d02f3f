#include <vector>

#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace {
const char* const kRemapFunction = "reMapLUNs";
const char* const kFindFunction = "findMappedIQN";
}  // namespace

// Returns 1 when something needed for the remap cannot be found and -1 when the service refuses
// the remap itself. Either can come after earlier records of the array have already moved.
int KSSnapSCSIServerNativeSnapMapper::reMapLUNs(KSSO::SnapInfo** snaps, int count) {
    if (!hasServiceClient(kRemapFunction))
        return 1;
    std::string destinationIQN;
    if (!GetClientIQN(m_snapInfo, destinationIQN)) {
        m_snapInfo->logMessage(2, kRemapFunction, "Failed to find ClientIQN for map operation.");
        return 1;
    }
    m_snapInfo->logMessage(0, kRemapFunction, "Destination Client IQN [%s]",
                           destinationIQN.c_str());

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];

        SnapSCSILUNDetails details;
        // Not strict, so missing LUN properties are logged and the parse goes on. A value such as
        // "5|ABC" has only two fields: LunNum becomes 5 and InitiatorIQN stays empty, which leads
        // to the lookup below.
        if (!ParseSCSILunDetails(snap, details, false)) {
            m_snapInfo->logMessage(2, kRemapFunction, "Failed to get LUN details.");
            return 1;
        }
        const int lunNum = details.LunNum;
        std::string targetIQN = details.TgtIQN;
        std::string sourceIQN = details.InitiatorIQN;

        // The metadata names no holder: the service knows who has the grant.
        if (sourceIQN.empty()) {
            m_snapInfo->logMessage(0, kRemapFunction,
                                   "Could not find source IQN in metadata, querying SCSI Server");
            std::string lunText = std::to_string(lunNum);
            if (!findMappedIQN(lunText, targetIQN, sourceIQN)) {
                m_snapInfo->logMessage(
                    2, kRemapFunction,
                    "Failed to find mapped IQN for : TargetIQN [%s], LUN Num [%s]",
                    targetIQN.c_str(), lunText.c_str());
                return 1;
            }
            m_snapInfo->logMessage(0, kRemapFunction,
                                   "Found SourceIQN [%s] for TargetIQN [%s], LUN Num [%s]",
                                   sourceIQN.c_str(), targetIQN.c_str(), lunText.c_str());
        }

        KsScsiSrvClientRequest::RemapHostRequest remap(ServiceRequestHeader(), lunNum, targetIQN,
                                                       sourceIQN, destinationIQN);
        CLmError err = m_scsiSrvClient->RemapLun2Host(remap);
        if (err.IsError()) {
            m_snapInfo->logMessage(2, kRemapFunction,
                                   "Failed to remap LUN to host, LUN Num[%d], Target[%s], Source "
                                   "IQN[%s], Destination IQN[%s]. Err[%s]",
                                   lunNum, targetIQN.c_str(), sourceIQN.c_str(),
                                   destinationIQN.c_str(), err.AsString().c_str());
            return -1;
        }

        // The next remap takes its source from here.
        snap->setMetadata(
            KSSO::SM_MDT_SCSI_LUN_PROP,
            FormatLunProperties(lunNum, details.LunSerialNum, destinationIQN).c_str());
        snap->setSnapStatus(KSSO::SnapMapped);
    }
    return 0;
}

bool KSSnapSCSIServerNativeSnapMapper::findMappedIQN(std::string& lunNum, std::string& targetIQN,
                                                     std::string& sourceIQN) {
    sourceIQN.clear();
    if (!hasServiceClient(kFindFunction))
        return false;

    std::vector<std::string> lines;
    CLmError err = ListTargetLuns(*m_scsiSrvClient, m_clientHostName, targetIQN, lines);
    if (err.IsError()) {
        m_snapInfo->logMessage(2, kFindFunction, "Failed to list LUNs for target[%s]. Err[%s]",
                               targetIQN.c_str(), err.AsString().c_str());
        return false;
    }
    if (lines.empty())
        return false;
    m_snapInfo->logMessage(0, kFindFunction, "No. of LUNs found[%d] for Target[%s]",
                           static_cast<int>(lines.size()), targetIQN.c_str());

    for (const std::string& line : lines) {
        m_snapInfo->logMessage(0, kFindFunction, "LUN Str [%s]", line.c_str());
        const std::vector<std::string> fields = SplitLunListingLine(line);
        // A line we cannot read may hide the grant; guessing past it could
        // move the wrong initiator's access.
        if (fields.size() != 3) {
            m_snapInfo->logMessage(2, kFindFunction, "Invalid LUN string format [%s]",
                                   line.c_str());
            return false;
        }
        // Compared as text, as the service lists it.
        if (fields[2] == lunNum) {
            sourceIQN = fields[1];
            return true;
        }
    }
    return false;
}
