// What the demo needs from this machine, found before it starts anything: the
// plug-in, libiscsi's tools, and who can play the mount host (this kernel's
// initiator, a QEMU guest, or nobody, and why).
#pragma once

#include <string>

#include "Cli.h"
#include "DemoWorld.h"

namespace ksso {
namespace harness {

// False with a message when something the demo cannot do without is missing.
bool Prepare(Demo& d, const Options& options, const std::string& defaultPlugin);
// The path of this ksso-host.
std::string OwnExecutable();

}  // namespace harness
}  // namespace ksso
