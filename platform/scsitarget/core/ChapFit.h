// Whether a grant's CHAP account fits beside the other grants of its target.
// Both services demand CHAP of every initiator of a target once one needs it
// (tgt binds accounts per target, the kernel switches authentication per
// portal group), and tgt answers every initiator of a target with one
// outgoing account.
#pragma once

#include <string>
#include <vector>

#include "config/ChapSecrets.h"

namespace ksso {
namespace scsitarget {

// An initiator already granted in the target: whether its grant there
// demands CHAP, and its accounts as chap.ini gives them now.
struct ChapOfGrant {
    std::string initiator;
    bool withChap = false;
    config::ChapCredentials chap;
};

// Empty when `initiator`, with `mine`, fits beside `others`; else the
// refusal of `doing`, saying which grant is in the way and what to change in
// chap.ini. `oneTargetAccount`: the service answers every initiator of a
// target with the same target account (mutual CHAP). `service`: "tgt".
std::string ChapMisfit(const std::string& doing, const std::string& initiator,
                       const config::ChapCredentials& mine, const std::vector<ChapOfGrant>& others,
                       bool oneTargetAccount, const std::string& service);

}  // namespace scsitarget
}  // namespace ksso
