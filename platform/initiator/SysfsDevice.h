// Finds the block device of a logged-in target through sysfs, in our own
// session only, and proves it is the LUN the record names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "initiator/OurSession.h"

namespace ksso {
namespace initiator {

// The LUN the snapshot's record names; known once the caller said so.
struct LunExpected {
    bool known = false;
    unsigned long lun = 0;
    std::string serial;  // empty: the record holds none
};

struct DiskLookup {
    std::optional<std::string> disk;    // the kernel's name, "sdb"
    std::vector<std::string> problems;  // attributes that could not be read, for the log
    // Our session, when exactly one was found: a disk not there yet may show
    // after it rescans.
    std::optional<unsigned long> session;
    std::string why;  // when there is no disk: why none was handed
};

// The disk of the LUN in our session of iqn (see OurSession.h):
// ROOT/class/iscsi_session/sessionSID/device/targetH:C:T/H:C:T:L/block/NAME,
// LUNs without a block entry (a controller LUN, a disk not scanned yet)
// skipped. With the LUN expected, only the disk whose SCSI address ends in
// that LUN number, whose unit serial (vpd_pg80) is the recorded one and
// whose device identification (vpd_pg83) carries no other initiator's tag
// is handed; otherwise ChooseDisk picks by the tags.
DiskLookup FindDiskName(const std::string& sysfsRoot, const std::string& iqn,
                        const SessionWanted& wanted, const LunExpected& expected);

// The kernel names of every disk of session sid (not the partitions).
std::vector<std::string> DisksOfSession(const std::string& sysfsRoot, unsigned long sid);

}  // namespace initiator
}  // namespace ksso
