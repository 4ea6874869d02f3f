// The check now lives in os/, shared with the storage host's tgtadm runs.
#pragma once

#include "os/ProcVisibility.h"

namespace ksso {
namespace initiator {

using os::CheckProcVisibility;
using os::ProcVisibility;

}  // namespace initiator
}  // namespace ksso
