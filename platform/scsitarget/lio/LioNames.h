// Checks of what becomes a configfs directory name, before anything is
// written: a name holding '/' or made of dots would name another directory.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

// The kernel's limit for iSCSI names (one byte goes to the terminating NUL).
constexpr size_t kMaxLioNameBytes = 223;

// Throw Failure (kInvalidRequest) naming the problem.
void RequireLioTargetName(const std::string& name);
void RequireLioInitiatorName(const std::string& name);

// Empty when the portal is "IPv4:PORT" or "[IPv6]:PORT" with a port from 1
// to 65535, as the kernel's network portal directories are named; else
// what is wrong with it.
std::string LioPortalProblem(const std::string& portal);

}  // namespace scsitarget
}  // namespace ksso
