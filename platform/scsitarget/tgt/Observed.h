// tgt's listing and our records in the plain terms of the ownership rules
// (core/Ownership.h).
#pragma once

#include <vector>

#include "scsitarget/core/Ownership.h"
#include "scsitarget/core/TargetRecord.h"
#include "scsitarget/tgt/ShowOutput.h"

namespace ksso {
namespace scsitarget {

// The serial tgt gives a new LUN until it is set ("beaf" tid lun).
std::string TgtDefaultSerial(int tid, int lun);

std::vector<core::ObservedLun> ObservedLuns(const ShownTarget& shown);
std::vector<core::RecordedLun> RecordedLuns(const TargetRecord& record);
// The data LUNs tgt serves in the target that the record does not hold.
std::vector<core::ObservedLun> ForeignIn(const ShownTarget& shown, const TargetRecord& record);
// Those it does hold, by number.
std::vector<int> OwnIn(const ShownTarget& shown, const TargetRecord& record);

}  // namespace scsitarget
}  // namespace ksso
