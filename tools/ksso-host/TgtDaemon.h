// The private tgtd of the demo and the end-to-end tests: the one that every
// tool and test starts (tools/launch/LoopbackTgtd.h), under the harness's names.
#pragma once

#include "FindProgram.h"
#include "LoopbackTgtd.h"

namespace ksso {
namespace harness {

using TgtDaemonOptions = launch::LoopbackTgtdOptions;
using TgtDaemon = launch::LoopbackTgtd;
using launch::FindProgram;

}  // namespace harness
}  // namespace ksso
