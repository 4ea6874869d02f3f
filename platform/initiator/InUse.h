// Whether a disk is in use on this host: a release must never take a disk
// from under a mounted file system, a device-mapper or md device, or a
// program that holds it open exclusively.
#pragma once

#include <string>

namespace ksso {
namespace initiator {

struct InUseRoots {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfo = "/proc/self/mountinfo";
};

// Empty when neither the disk NAME nor a partition of it is mounted (by
// major:minor in the mount table), has holders (ROOT/block/NAME/holders,
// and each partition's) or refuses an exclusive open (EBUSY); otherwise what
// was found, such as "/dev/sdb1 is mounted at /mnt/restore".
std::string DiskInUse(const InUseRoots& roots, const std::string& disk);

}  // namespace initiator
}  // namespace ksso
