// Whether tgt's own view (tgtadm show) and the target backend's grant records
// describe the same exports: the same targets, LUNs with the same numbers,
// serials and backing stores, and an ACL equal to the LUNs' grants.
#pragma once

#include <string>
#include <vector>

#include "PrivateTgtd.h"
#include "scsitarget/tgt/ShowOutput.h"
#include "scsitarget/core/TargetRecord.h"

namespace stress {

struct TgtState {
    std::vector<ksso::scsitarget::ShownTarget> shown;
    std::vector<ksso::scsitarget::TargetRecord> records;
    std::vector<std::string> problems;  // records that could not be read, tgt not answering
};
TgtState ReadTgtState(const PrivateTgtd& tgtd, const std::string& stateDir);

// Every difference, in words; empty when the two agree.
std::vector<std::string> Disagreements(const TgtState& state);

}  // namespace stress
