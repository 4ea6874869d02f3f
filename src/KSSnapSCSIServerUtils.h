// Snapshot LUN records and naming: the LUN details read back from metadata,
// the client initiator name, target names, and the local initiator refresh.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "KsISCSI.h"
#include "KsScsiSrvClient.h"
#include "SnapInfo.h"

// The LUN details of one snapshot, read back from its metadata.
struct SnapSCSILUNDetails {
    std::string ClientIQN;
    std::string TgtHostName;
    std::string TgtIQN;
    std::string LunSerialNum;
    std::string SnapUUID;
    int LunNum = 0;
    std::string ScsiPort;
    std::string InitiatorIQN;
};

// A name or path buffer handed to the host: 1024 bytes offered with the 16-bit
// length 1023. Its text is read back bounded by the buffer, so a host that
// writes no terminator is never read past the end.
struct HostTextBuffer {
    static constexpr short kOffered = 1023;
    char data[1024] = {};
    short len = kOffered;
    std::string text() const { return std::string(data, strnlen(data, sizeof data)); }
};

// The SM_MDT_SCSI_LUN_PROP value: "<lun>|<serial>|<initiator>".
std::string FormatLunProperties(int lunNum, const std::string& serial,
                                const std::string& initiatorIQN);

// The common prefix of every target name this plug-in creates.
extern const char* const ScsiServerTargetIqnBase;

// Fills details from the record's UUID, metadata and SCSI server client record.
// strict: a missing target IQN or LUN property value fails the parse.
bool ParseSCSILunDetails(KSSO::SnapInfo* snap, SnapSCSILUNDetails& details, bool strict);

// The service's LUN listing of one target ("llt"), each line
// "<serial>#<initiator>#<lun number>".
CLmError ListTargetLuns(KsScsiSrvClient& service, const std::string& hostName,
                        const std::string& targetIQN, std::vector<std::string>& lines);

// Splits a LUN listing line at every '#'; an empty field after a final '#' is
// dropped. A valid line gives exactly three fields.
std::vector<std::string> SplitLunListingLine(const std::string& line);

// The mount host's initiator IQN; on true, clientIQN is not empty.
bool GetClientIQN(KSSO::SnapInfo* snap, std::string& clientIQN);

// Removes the target's record from the initiator's node database; true for a
// null initiator (nothing to delete).
bool deleteiSCSIIQNFromiSCSIAdmDb(KsISCSI* initiator, std::string hostName, std::string targetIQN);

void GenerateGUID(std::string& guid);
void GetScsiTargetIdForDevice(const std::string& device, std::string& targetIQN);
void GetScsiTargetIdForSnapDevice(KSSO::SnapInfo* snap, std::string& targetIQN);
void GetScsiTargetIdForDevSnap(std::string& targetIQN);

bool GetLocalIQNAndRefresh(KSSO::SnapInfo* snap, KSSO::KSOSUtil* osUtil,
                           std::vector<std::string> devices);
void CleanupDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
