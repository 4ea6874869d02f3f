// What a target's record comes to once the work of clients that are gone is
// finished or undone: their unfinished additions (a LUN made but never
// granted, the grant of a remap that did not finish) are rolled back, their
// removals are carried through, and a LUN nobody is granted or still setting
// up goes, as does a target left without LUNs that nobody is still setting up.
#pragma once

#include <functional>
#include <string>

#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

struct SettledRecord {
    TargetRecord record;      // what should be in tgt, and nothing more
    bool targetStays = true;  // false: the target goes, and its record
};

// `alive`: whether the client of a token is still running.
SettledRecord Settle(const TargetRecord& record,
                     const std::function<bool(const std::string&)>& alive);

// Why settling takes a target away, or one of its LUNs (of the record
// before settling), in words for the log.
std::string WhyTargetGoes(const TargetRecord& before);
std::string WhyLunGoes(const LunRecord& before);

// The LUNs that keep a target its client's DeleteTarget asked to delete, in
// words ("LUN 2 granted to 'B'"): `granted`, those granted to someone (a
// grant being made counts); `settingUp`, those another live request
// (`ourToken` is this client's) is setting up. `counts(n)`: whether LUN n is
// one the service still serves, or will again.
struct HeldLuns {
    std::string granted;
    std::string settingUp;
    std::string all() const;
};
HeldLuns WhatHoldsTheTarget(const TargetRecord& record, const std::string& ourToken,
                            const std::function<bool(int)>& counts);

}  // namespace scsitarget
}  // namespace ksso
