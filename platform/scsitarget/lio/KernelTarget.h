// Making the kernel's target usable: its modules loaded and configfs mounted.
#pragma once

#include <string>

#include "os/PlatformLog.h"

namespace ksso {
namespace scsitarget {

constexpr const char* kDefaultConfigfsRoot = "/sys/kernel/config";

// Loads the target modules that are missing (modprobe, with a time limit)
// and mounts configfs at the root when it is not mounted there; both only
// for the default root, since another root is a tree someone else set up.
// Throws Failure naming the module or the mount that failed and what to do.
void PrepareKernelTarget(const std::string& configfsRoot, const os::PlatformLog& log);

}  // namespace scsitarget
}  // namespace ksso
