// What a tgt target would serve, in the access rule's terms (core/AccessRule.h).
#pragma once

#include <vector>

#include "scsitarget/core/AccessRule.h"
#include "scsitarget/core/TargetRecord.h"
#include "scsitarget/tgt/ShowOutput.h"

namespace ksso {
namespace scsitarget {

// What the target would serve: tgt's data LUNs (with the grants the record
// holds for them, unless the record knows that LUN with other data) and the
// record's LUNs tgt does not have yet. A LUN tgt serves that the record does
// not know stands for data of its own, granted to nobody.
std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned);

}  // namespace scsitarget
}  // namespace ksso
