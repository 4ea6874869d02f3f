// Bringing configfs in line with a target's record: what dead clients left is
// finished or undone, mappings nobody holds a grant for are removed, and LUNs
// and targets that are to go are deleted with their storage objects.
#include <algorithm>

#include "scsitarget/Failure.h"
#include "scsitarget/Settle.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
namespace {

bool Justified(const TargetRecord& record, const std::string& initiator, int mapped, int tpgLun) {
    const LunRecord* l = record.lun(mapped);
    if (l == nullptr || tpgLun != mapped)
        return false;
    return l->grantedTo(initiator) || std::find(l->pendingGrants.begin(), l->pendingGrants.end(),
                                                initiator) != l->pendingGrants.end();
}

}  // namespace

void LioBackend::settle(Target& t, const std::set<std::string>& withdrawn) {
    const TargetRecord before = *t.record;
    SettledRecord s = Settle(before, [&](const std::string& token) { return alive(token); });
    const auto dropObjects = [&] {
        // Also those of LUNs made but never exported, by a request that died.
        for (const LunRecord& l : before.luns)
            if (!s.targetStays || s.record.lun(l.number) == nullptr)
                removeObject(l);
    };
    if (!t.seen.exists) {
        dropObjects();
        if (!s.targetStays) {
            log_->info("removed the record of " + Shown(t.name) +
                       ", which the kernel's target does not have: " + WhyTargetGoes(before));
            store_.remove(t.name);
            t.record.reset();
        } else if (FormatRecord(s.record) != FormatRecord(before)) {
            store_.save(s.record);
            t.record = s.record;
        }
        return;
    }
    if (std::string why = ForeignLioLuns(t.seen, before); !why.empty())
        throw Failure(kNotManaged,
                      "the kernel's target " + Shown(t.name) + " " + why +
                          ": it is not the target this backend made, so it is neither changed, "
                          "granted nor deleted; remove it from configfs (" +
                          fs_->full(lio::TargetDir(t.name)) + "), or remove its record " +
                          Shown(store_.dir() + "/" + t.name + ".rec") + " if it is no longer ours");
    if (!s.targetStays) {
        log_->info("deleting the target " + Shown(t.name) +
                   " from the kernel's target: " + WhyTargetGoes(before));
        removeTarget(t.seen);
        dropObjects();
        store_.remove(t.name);
        t.record.reset();
        t.seen = LioTarget();
        t.seen.name = t.name;
        return;
    }
    // Mappings nobody holds a grant for: left by a request that died after
    // mapping, withdrawn just now, or made by hand.
    const std::map<std::string, std::map<int, int>> acls = t.seen.acls;
    for (const auto& [initiator, mapped] : acls) {
        const char* why = withdrawn.count(initiator) != 0
                              ? "its grant was withdrawn"
                              : "no grant justifies it (left by a request that is gone, or made "
                                "by hand)";
        if (mapped.empty()) {
            log_->info("removing the empty ACL of " + Shown(initiator) + " in " + Shown(t.name));
            removeAcl(t.name, initiator);
            t.seen.acls.erase(initiator);
            continue;
        }
        for (const auto& [m, tpgLun] : mapped) {
            if (Justified(s.record, initiator, m, tpgLun))
                continue;
            log_->info("ending the access of " + Shown(initiator) + " to LUN " + std::to_string(m) +
                       " of " + Shown(t.name) + ": " + why);
            unmapLun(t, initiator, m);
        }
    }
    for (auto it = t.seen.luns.begin(); it != t.seen.luns.end();) {
        const int n = it->first;
        if (s.record.lun(n) != nullptr || (it->second.empty() && before.lun(n) == nullptr)) {
            ++it;  // kept, or an empty LUN directory that is not ours
            continue;
        }
        const LunRecord* was = before.lun(n);
        log_->info("deleting LUN " + std::to_string(n) + " of " + Shown(t.name) +
                   " from the kernel's target: " +
                   (was != nullptr ? WhyLunGoes(*was) : "its record does not hold it"));
        unexportLun(t.name, n);
        it = t.seen.luns.erase(it);
    }
    dropObjects();
    // A grant in effect whose mapping is missing: a move that was rolled
    // back after its source had been unmapped.
    for (const LunRecord& l : s.record.luns) {
        if (t.seen.luns.count(l.number) == 0 || !LinksToObjectOf(t.seen.luns[l.number], l))
            continue;
        for (const std::string& g : l.grants)
            if (!t.seen.maps(g, l.number)) {
                log_->info("mapping LUN " + std::to_string(l.number) + " of " + Shown(t.name) +
                           " for " + Shown(g) +
                           " again: it holds a grant there, but its mapping was missing");
                mapLun(t.name, g, l.number);
                t.seen.acls[g][l.number] = l.number;
            }
    }
    if (FormatRecord(s.record) != FormatRecord(before))
        store_.save(s.record);
    t.record = s.record;
}

}  // namespace scsitarget
}  // namespace ksso
