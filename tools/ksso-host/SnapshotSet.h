// The snapshot-set file: the records a host framework would hold for one
// request, as JSON. It is read before a request and written back after it, so
// the same file carries the metadata from the storage host to the mount host.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ksso {
namespace harness {

// One host snapshot record.
struct SnapshotRecord {
    std::string uuid;  // empty: the host has no UUID for it
    long long id = 0;
    int subNumber = 0;
    bool multiTargetFlag = false;  // snapshot flag 0x8000
    short engineId = 0;
    std::optional<int> subclientId;       // absent: the host has no such value
    std::optional<int> mountHostId;       // client id of the mount host
    std::optional<int> scsiServerHostId;  // client id of the SCSI server host
    std::string mappedDevice;             // empty: no device known on this host
    std::string deviceDetails;            // empty: not mounted on this host
    int deviceNumber = 0;
    std::string clientInitiatorIQN;       // empty: the host knows none
    std::map<int, std::string> metadata;  // by metadata key
    int status = 0;
};

// What the host framework passes along with the records.
struct SnapshotRequest {
    int volumeFlags = 0;
    long long actionFlags = 0;
    long long serviceNumber = 0;
};

struct SnapshotSet {
    SnapshotRequest request;
    std::vector<SnapshotRecord> snapshots;
};

// The request's count is a 16-bit number.
constexpr size_t kMaxSnapshots = 32767;
// The host reports metadata sizes, terminator included, in a signed 16-bit length.
constexpr size_t kMaxMetadataValue = 32766;

// Bits that the command line sets, never the file.
constexpr int kVolumeFlagTargetSide = 1 << 5;
constexpr long long kActionFlagRemap = 1LL << 37;

// Parses and validates the file's text. On failure `error` names the file, the
// place in it and what is wrong, and `out` is left as it was.
bool ParseSnapshotSet(const std::string& text, const std::string& fileName, SnapshotSet& out,
                      std::string& error);

// The file's text for a set, ending in a line feed.
std::string SerializeSnapshotSet(const SnapshotSet& set);

// Reads and parses a file; on failure the error names the file.
bool LoadSnapshotSet(const std::string& path, SnapshotSet& out, std::string& error);
// Replaces the file atomically: the old content stays whole if anything fails.
bool SaveSnapshotSet(const std::string& path, const SnapshotSet& set, std::string& error);

// "SM_MDT_SCSI_TARGET_IQN" for 115, and so on; decimal for keys without a name.
std::string MetadataKeyName(int key);

}  // namespace harness
}  // namespace ksso
