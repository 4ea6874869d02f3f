// What may back a LUN, and which data a backing path stands for.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

// Empty when the path can back a LUN: absolute (tgtd runs elsewhere than we
// do), without a comma (tgt cuts the path there) or a line break, and naming
// an existing regular file or block device. Else what is wrong with it.
std::string BackingPathProblem(const std::string& path);

// Whether two backing paths are the same path once "." and repeated slashes
// are left out (tgt's own configuration files spell repeats that way).
bool SamePath(const std::string& a, const std::string& b);

// Two paths with equal identities show the same data: the device number for
// block devices, device and inode for anything else; a path that cannot be
// examined stands only for itself.
std::string BackingIdentity(const std::string& path);

}  // namespace scsitarget
}  // namespace ksso
