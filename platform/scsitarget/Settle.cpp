/*
 * Works out on a copy, without changing tgt or the stored record, what a record comes to. LUNs are
 * settled first, then holders that are gone are dropped, and whether the target stays follows from
 * what is left.
 */
#include "scsitarget/Settle.h"

#include <algorithm>

namespace ksso {
namespace scsitarget {

SettledRecord Settle(const TargetRecord& record,
                     const std::function<bool(const std::string&)>& alive) {
    SettledRecord s{record, !record.deleting};
    TargetRecord& r = s.record;
    for (auto it = r.luns.begin(); it != r.luns.end();) {
        LunRecord& l = *it;
        const bool held = alive(l.holder);
        if (!held) {
            // Only the unfinished grants are dropped; those in `grants` stay and can keep the LUN.
            l.pendingGrants.clear();
            l.holder.clear();
        }
        // A Live LUN without grants stays while its holder runs, but a Deleting one goes even
        // then.
        const bool goes = l.state == LunState::Deleting || !s.targetStays ||
                          (l.state == LunState::Pending && !held) ||
                          (l.state == LunState::Live && l.grants.empty() && !held);
        it = goes ? r.luns.erase(it) : it + 1;
    }
    r.holders.erase(std::remove_if(r.holders.begin(), r.holders.end(),
                                   [&](const std::string& h) { return !alive(h); }),
                    r.holders.end());
    // Comes after both removals: a target that just lost its last LUN stays while a holder is
    // alive, unless it was being deleted.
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

}  // namespace scsitarget
}  // namespace ksso
