// Finds the block device of a logged-in target through sysfs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ksso {
namespace initiator {

struct DiskLookup {
    std::optional<std::string> disk;    // the kernel's name, "sdb"
    std::vector<std::string> problems;  // what was refused or undecided, for the log
    // When there is no disk: the sessions of the target, lowest id first,
    // that show no disk of this host (none scanned yet, or none tagged for
    // it). Empty when no session of the target was found.
    std::vector<unsigned long> sessionsWithoutOurDisk;
};

// The disk of this host's LUN in the sessions whose targetname is iqn:
// ROOT/class/iscsi_session/sessionSID/device/targetH:C:T/H:C:T:L/block/NAME.
// LUNs without a block entry (a controller LUN, a disk not scanned yet) are
// skipped. Sessions are tried from the lowest id; in each, ChooseDisk picks
// by the session's initiatorname and each LUN's vpd_pg83.
DiskLookup FindDiskName(const std::string& sysfsRoot, const std::string& iqn);

}  // namespace initiator
}  // namespace ksso
