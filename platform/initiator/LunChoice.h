// Which disk of a session is this host's. tgt shows every LUN of a target
// to every initiator it admits, so in a target that several mount hosts
// share each host sees the others' LUNs too. The storage host tags a LUN
// granted to one initiator with GrantTag(initiator) as its T10 vendor
// identifier; a target set up without tags (or by someone else) can only be
// trusted when it shows one disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ksso {
namespace initiator {

struct SessionDisk {
    unsigned long lun = 0;
    std::string name;  // the kernel's name, "sdb"
    // The LUN's T10 vendor identifiers (empty: none); nothing when its VPD
    // page could not be read, so it may carry anyone's tag.
    std::optional<std::vector<std::string>> ids;
};

struct DiskChoice {
    std::optional<std::string> disk;
    std::string why;  // when there is no disk: why none may be taken
};

// disks: the session's disks in LUN order. initiatorName: the name the
// session logged in with, empty when it is not known. The one LUN tagged for
// that name; with no tag of anyone, a single disk; otherwise (two tagged for
// us included) none.
DiskChoice ChooseDisk(const std::vector<SessionDisk>& disks, const std::string& initiatorName);

}  // namespace initiator
}  // namespace ksso
