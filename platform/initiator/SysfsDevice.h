// Finds the block device of a logged-in target through sysfs.
#pragma once

#include <optional>
#include <string>

namespace ksso {
namespace initiator {

// The kernel name ("sdb") of the disk of the session whose targetname is iqn:
// ROOT/class/iscsi_session/sessionSID/device/targetH:C:T/H:C:T:L/block/NAME.
// LUNs without a block entry (a controller LUN, a disk not scanned yet) are
// skipped; with several sessions or disks, the lowest session id and then
// the lowest LUN win.
std::optional<std::string> FindDiskName(const std::string& sysfsRoot, const std::string& iqn);

}  // namespace initiator
}  // namespace ksso
