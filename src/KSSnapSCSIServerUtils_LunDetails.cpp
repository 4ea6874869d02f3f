// Reading a snapshot's LUN details back from its metadata, and splitting the
// service's LUN listing lines.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "KSClient.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

const char* const kParseFunction = "KSSnapSCSIServerUtils::ParseSCSILunDetails";

// The first read offers 4095 bytes; a host that asks for more gets at most
// three larger buffers.
constexpr short kFirstMetadataOffer = 4095;
constexpr int kMaxMetadataRegrows = 3;

std::unique_ptr<char[]> AllocateZeroed(size_t size) {
    return std::unique_ptr<char[]>(new (std::nothrow) char[size]());
}

// One metadata value, or false when the host has none we can use. Every buffer
// has one byte more than it offers, so a value that fills the offer still ends
// in a terminator, and the text is read bounded by the buffer whatever the host
// writes back into the length.
bool ReadMetadataValue(KSSO::SnapInfo* snap, int key, std::string& value) {
    size_t capacity = static_cast<size_t>(kFirstMetadataOffer) + 1;
    std::unique_ptr<char[]> buf = AllocateZeroed(capacity);
    if (!buf)
        return false;
    short len = kFirstMetadataOffer;
    int answer = snap->getMetadata(key, buf.get(), &len);
    for (int regrows = 0; answer == KSSO::SM_MDT_BUFFER_TOO_SMALL && regrows < kMaxMetadataRegrows;
         ++regrows) {
        buf.reset();
        // "Too small" with no room asked for, or a negative size, cannot be
        // satisfied by any buffer.
        if (len <= 0)
            return false;
        capacity = static_cast<size_t>(len) + 1;
        buf = AllocateZeroed(capacity);
        if (!buf)
            return false;
        answer = snap->getMetadata(key, buf.get(), &len);
    }
    if (answer != 0)
        return false;
    value.assign(buf.get(), strnlen(buf.get(), capacity));
    return !value.empty();
}

// Leading blanks, an optional sign and the digits up to the first other
// character; 0 without digits. Out-of-range values stop at the int limits.
int ParseLunNumber(const std::string& field) {
    long long n = std::strtoll(field.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

// "<lun>|<serial>|<initiator>": every '|' ends a field, empty fields count.
// The initiator is taken only from a value of exactly three fields.
void ApplyLunProperties(const std::string& value, SnapSCSILUNDetails& details) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, value, boost::algorithm::is_any_of("|"),
                            boost::algorithm::token_compress_off);
    details.LunNum = ParseLunNumber(fields[0]);
    if (fields.size() >= 2)
        details.LunSerialNum = fields[1];
    if (fields.size() == 3)
        details.InitiatorIQN = fields[2];
}

// The SCSI server host's network name and, when it has a usable one, its
// iSCSI port. False when the host name cannot be found.
bool ReadTargetHost(KSSO::SnapInfo* snap, SnapSCSILUNDetails& details) {
    int hostId = 0;
    snap->getValue(KSSO::GET_SCSI_SERVER_MNT_HOST_ID, &hostId);
    KSClient client(static_cast<long long>(hostId));
    if (client.getNetworkHostname(details.TgtHostName, nullptr) != 0) {
        snap->logMessage(2, kParseFunction, "Failed to get Target Host Name.");
        return false;
    }
    int port = -1;
    std::shared_ptr<ClientProperties> props = client.getClientProperties(nullptr);
    if (props && props->getISCSIPort(port, nullptr) == 0 && port > 0)
        details.ScsiPort = std::to_string(port);
    return true;
}

}  // namespace

bool ParseSCSILunDetails(KSSO::SnapInfo* snap, SnapSCSILUNDetails& details, bool strict) {
    HostTextBuffer uuid;
    if (snap->getSnapUUID(uuid.data, &uuid.len) != 0) {
        snap->logMessage(2, kParseFunction, "Failed to get Snap UUID.");
        return false;
    }
    details.SnapUUID = uuid.text();

    std::string value;
    if (ReadMetadataValue(snap, KSSO::SM_MDT_SCSI_TARGET_IQN, value)) {
        details.TgtIQN = value;
    } else {
        snap->logMessage(2, kParseFunction,
                         "Failed to get Target IQN Metadata - SM_MDT_SCSI_TARGET_IQN.");
        if (strict)
            return false;
    }

    if (ReadMetadataValue(snap, KSSO::SM_MDT_SCSI_LUN_PROP, value)) {
        ApplyLunProperties(value, details);
    } else {
        snap->logMessage(2, kParseFunction,
                         "Failed to get LUN properties Metadata - SM_MDT_SCSI_LUN_PROP.");
        if (strict)
            return false;
    }

    if (!ReadTargetHost(snap, details))
        return false;

    snap->logMessage(0, kParseFunction,
                     "Parsed Lun details : { ClientIQN [%s], TgtHostName [%s], TgtIQN [%s], "
                     "LunSerialNum [%s], SnapUUID [%s], LunNum [%d], ScsiPort [%s], "
                     "InitiatorIQN [%s] }",
                     details.ClientIQN.c_str(), details.TgtHostName.c_str(), details.TgtIQN.c_str(),
                     details.LunSerialNum.c_str(), details.SnapUUID.c_str(), details.LunNum,
                     details.ScsiPort.c_str(), details.InitiatorIQN.c_str());
    return true;
}

CLmError ListTargetLuns(KsScsiSrvClient& service, const std::string& hostName,
                        const std::string& targetIQN, std::vector<std::string>& lines) {
    return service.ListLuns("llt", " -h " + hostName + " -llt -ti " + targetIQN, lines);
}

std::vector<std::string> SplitLunListingLine(const std::string& line) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, line, boost::algorithm::is_any_of("#"),
                            boost::algorithm::token_compress_off);
    // Only the empty field after a final '#' is dropped; an empty line is
    // still one (empty) field.
    if (fields.size() > 1 && fields.back().empty())
        fields.pop_back();
    return fields;
}
