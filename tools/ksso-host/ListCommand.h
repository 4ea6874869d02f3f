// ksso-host list: what this storage host exports, from the target backend's
// records and the service's own view (tgt's listing and configuration files,
// or configfs for the kernel's target), and where they disagree. It takes no lock
// and writes nothing, so it is safe while requests run.
#pragma once

#include <ostream>

#include "Cli.h"

namespace ksso {
namespace harness {

constexpr int kExitListConsistent = 0;
constexpr int kExitListInconsistent = 1;
constexpr int kExitListCannotLook = 2;  // the service, the configuration or the state directory

int RunList(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace harness
}  // namespace ksso
