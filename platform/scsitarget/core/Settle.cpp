/*
 * Works out what a target's record comes to once the work of dead clients is finished or undone,
 * and words the reasons. Settle changes a copy, so the caller still has the earlier record, which
 * WhyTargetGoes and WhyLunGoes need: settling clears the state they explain. WhatHoldsTheTarget
 * looks at the opposite question, which LUNs stand in the way of a deletion.
 */
#include "scsitarget/core/Settle.h"

#include <algorithm>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

SettledRecord Settle(const TargetRecord& record,
                     const std::function<bool(const std::string&)>& alive) {
    SettledRecord s{record, !record.deleting};
    TargetRecord& r = s.record;
    for (auto it = r.luns.begin(); it != r.luns.end();) {
        LunRecord& l = *it;
        const bool held = alive(l.holder);
        // Done before the LUN is judged, so a LUN that stays keeps its finished grants but loses
        // those a dead client was still making.
        if (!held) {
            l.pendingGrants.clear();
            l.holder.clear();
        }
        // A target being deleted takes every LUN with it. Otherwise a live holder keeps a Pending
        // or ungranted LUN, while a Live one with a grant stays without any holder.
        const bool goes = l.state == LunState::Deleting || !s.targetStays ||
                          (l.state == LunState::Pending && !held) ||
                          (l.state == LunState::Live && l.grants.empty() && !held);
        it = goes ? r.luns.erase(it) : it + 1;
    }
    r.holders.erase(std::remove_if(r.holders.begin(), r.holders.end(),
                                   [&](const std::string& h) { return !alive(h); }),
                    r.holders.end());
    // A live holder keeps a target that has no LUN yet.
    if (r.luns.empty() && r.holders.empty())
        s.targetStays = false;
    return s;
}

std::string WhyTargetGoes(const TargetRecord& before) {
    if (before.deleting)
        return "its deletion is under way";
    return "no LUN of it is in use, and no live request is setting one up";
}

std::string WhyLunGoes(const LunRecord& before) {
    if (before.state == LunState::Deleting)
        return "its deletion is under way";
    if (before.state == LunState::Pending)
        return "the request that was setting it up is gone";
    return "it is granted to nobody, and no live request holds it";
}

std::string HeldLuns::all() const {
    return granted + (!granted.empty() && !settingUp.empty() ? "; " : "") + settingUp;
}

HeldLuns WhatHoldsTheTarget(const TargetRecord& record, const std::string& ourToken,
                            const std::function<bool(int)>& counts) {
    HeldLuns held;
    for (const LunRecord& l : record.luns) {
        if (!counts(l.number))
            continue;
        const std::string lun = "LUN " + std::to_string(l.number) + " ";
        std::vector<std::string> to = l.grants;
        to.insert(to.end(), l.pendingGrants.begin(), l.pendingGrants.end());
        // Grants come first: a LUN granted to A with B pending is listed once, under `granted`,
        // even if another request holds it. An ungranted LUN held by our own token is in neither
        // list.
        if (!to.empty()) {
            std::string why;
            for (const std::string& g : to)
                why += (why.empty() ? "granted to " : ", ") + Shown(g);
            held.granted += (held.granted.empty() ? "" : "; ") + lun + why;
        } else if (!l.holder.empty() && l.holder != ourToken) {
            // Counted from its creation on, so that it is not taken away
            // between its creation and its grant.
            held.settingUp +=
                (held.settingUp.empty() ? "" : "; ") + lun + "being set up by another request";
        }
    }
    return held;
}

}  // namespace scsitarget
}  // namespace ksso
