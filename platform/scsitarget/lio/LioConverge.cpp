// Bringing configfs in line with a target's record: what dead clients left is
// finished or undone, mappings nobody holds a grant for are removed, LUNs and
// targets that are to go are deleted with their storage objects, and our
// exports removed by hand are made again. What another tool made in the
// target is left as it is.
#include <algorithm>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Restore.h"
#include "scsitarget/core/Settle.h"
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

// A mapping that reaches a LUN another tool made: its business, not ours.
bool ReachesForeign(const LioTarget& seen, const TargetRecord& record, int tpgLun) {
    auto s = seen.luns.find(tpgLun);
    return s != seen.luns.end() && !s->second.empty() && !OurLioLun(seen, record, tpgLun);
}

}  // namespace

bool LioBackend::findForeign(Target& t, const TargetRecord& before) {
    t.foreign = ForeignLioPieces(t.seen, before);
    if (!t.foreign.empty())
        log_->warning("the kernel's target " + Shown(t.name) + " holds " + t.foreign +
                      ", which this backend did not make: it is left as it is, and nothing is "
                      "added to or granted in this target");
    return !t.foreign.empty();
}

void LioBackend::dropObjects(const TargetRecord& before, const TargetRecord& kept) {
    // Also those of LUNs made but never exported, by a request that died.
    for (const LunRecord& l : before.luns)
        if (kept.lun(l.number) == nullptr)
            removeObject(l);
}

void LioBackend::removeWhole(Target& t) {
    removeTarget(t.seen);
    t.seen = LioTarget();
    t.seen.name = t.name;
}

std::string LioBackend::foreignRemedy(const Target& t) const {
    return "remove those pieces from configfs (" + fs_->full(lio::TargetDir(t.name)) + ")";
}

std::string LioBackend::removalHint(const Target& t) const {
    return "remove it from configfs (" + fs_->full(lio::TargetDir(t.name)) +
           ") once those pieces are no longer needed";
}

void LioBackend::leaveOurs(Target& t, const TargetRecord& before,
                           const std::set<std::string>& withdrawn) {
    TargetRecord nothing = before;
    nothing.luns.clear();
    if (t.seen.openToAll)
        closeToAll(t);
    endUnjustified(t, before, nothing, withdrawn);
    removeGone(t, before, nothing);
}

void LioBackend::converge(Target& t, const TargetRecord& before, TargetRecord& settled,
                          const std::set<std::string>& withdrawn) {
    if (t.seen.openToAll)
        closeToAll(t);
    endUnjustified(t, before, settled, withdrawn);
    removeGone(t, before, settled);
    dropObjects(before, settled);
    repair(t, settled);
    // A grant in effect whose mapping is missing: a move that was rolled
    // back after its source had been unmapped, or a mapping removed by hand.
    for (const LunRecord& l : settled.luns) {
        if (t.seen.luns.count(l.number) == 0 || !LinksToObjectOf(t.seen.luns[l.number], l))
            continue;
        std::vector<std::string> due = l.grants;
        for (const std::string& p : l.pendingGrants)
            if (heldByUs(t.name, l, p))
                due.push_back(p);
        for (const std::string& g : due)
            if (!t.seen.maps(g, l.number)) {
                log_->info("mapping LUN " + std::to_string(l.number) + " of " + Shown(t.name) +
                           " for " + Shown(g) +
                           " again: it holds a grant there, but its mapping was missing");
                mapLun(t.name, g, l.number);
                t.seen.acls[g][l.number] = l.number;
            }
    }
}

// Mappings nobody holds a grant for: left by a request that died after
// mapping, withdrawn just now, or made by hand.
void LioBackend::endUnjustified(Target& t, const TargetRecord& before, const TargetRecord& kept,
                                const std::set<std::string>& withdrawn) {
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
            if (Justified(kept, initiator, m, tpgLun) || ReachesForeign(t.seen, before, tpgLun))
                continue;
            log_->info("ending the access of " + Shown(initiator) + " to LUN " + std::to_string(m) +
                       " of " + Shown(t.name) + ": " + why);
            unmapLun(t, initiator, m);
        }
    }
}

// Our exported LUNs the kept record does not hold.
void LioBackend::removeGone(Target& t, const TargetRecord& before, const TargetRecord& kept) {
    for (auto it = t.seen.luns.begin(); it != t.seen.luns.end();) {
        const int n = it->first;
        if (kept.lun(n) != nullptr || (it->second.empty() && before.lun(n) == nullptr) ||
            ReachesForeign(t.seen, before, n)) {
            ++it;  // kept, or not ours
            continue;
        }
        const LunRecord* was = before.lun(n);
        log_->info("deleting LUN " + std::to_string(n) + " of " + Shown(t.name) +
                   " from the kernel's target: " +
                   (was != nullptr ? WhyLunGoes(*was) : "its record does not hold it"));
        unexportLun(t.name, n);
        it = t.seen.luns.erase(it);
    }
}

// Every initiator reaches our LUNs while the group admits all: the switch
// goes back off, and the group is made anew (remakeGroup), so that nobody
// keeps access no grant justifies; granted initiators log in again.
void LioBackend::closeToAll(Target& t) {
    const std::string tpg = lio::TpgDir(t.name);
    std::string foreign;
    for (const auto& [n, object] : t.seen.luns)
        if (ReachesForeign(t.seen, *t.record, n))
            foreign += (foreign.empty() ? "LUN " : ", LUN ") + std::to_string(n);
    if (foreign.empty())
        log_->warning("the portal group of " + Shown(t.name) +
                      " admits every initiator (attrib/generate_node_acls is 1, set by hand): "
                      "it is set back to 0 and the group is made anew with its portals, LUNs "
                      "and grants, which ends its sessions and drops the ACLs the kernel "
                      "generated meanwhile, so that only granted initiators reach its LUNs");
    else
        log_->warning(
            "the portal group of " + Shown(t.name) +
            " admits every initiator (attrib/generate_node_acls is 1, set by hand): it is set "
            "back to 0 and the group's sessions are ended; it cannot be made anew, since it "
            "serves " +
            foreign +
            ", which this backend did not make, so an initiator that logged in meanwhile keeps "
            "the ACL the kernel generated for it, which configfs does not show, and can read "
            "this group's LUNs; to end that, remove the group " +
            Shown(fs_->full(tpg)) +
            " by hand once its foreign LUNs are dealt with: the next request makes it again "
            "with this backend's LUNs and grants");
    // The switch stays on in the group being remade: a request that dies
    // before the group is gone leaves the next one the sign to remake it.
    if (foreign.empty()) {
        remakeGroup(t);
        return;
    }
    fs_->write(tpg + "/attrib/generate_node_acls", "0");
    // Switched on with it: without the cache the kernel frees a generated ACL
    // as its last session ends, and the sessions end with the group.
    if (fs_->exists(tpg + "/attrib/cache_dynamic_acls"))
        fs_->write(tpg + "/attrib/cache_dynamic_acls", "0");
    t.seen.openToAll = false;
    if (fs_->read(tpg + "/enable") == "1") {
        fs_->write(tpg + "/enable", "0");
        fs_->write(tpg + "/enable", "1");
    }
}

// Without our portal, or disabled, the group lets no initiator log in, while
// the records and our answers say the granted ones can.
void LioBackend::restoreGroup(Target& t) {
    const std::string tpg = lio::TpgDir(t.name);
    if (!fs_->isDir(tpg))
        return;  // made again with the first LUN it serves again (repair)
    if (!fs_->isDir(lio::PortalDir(t.name, settings_.lioPortal))) {
        log_->warning("the portal group of " + Shown(t.name) + " has no portal on " +
                      Shown(settings_.lioPortal) +
                      " (removed by hand?), so no initiator could log in to it: the portal "
                      "is made again");
        fs_->makeDir(lio::PortalDir(t.name, settings_.lioPortal));
        t.seen.portals.push_back(settings_.lioPortal);
    }
    if (fs_->read(tpg + "/enable") != "1") {
        log_->warning("the portal group of " + Shown(t.name) +
                      " is disabled (enable is 0, written by hand?), so no initiator could log "
                      "in to it: it is enabled again");
        fs_->write(tpg + "/enable", "1");
    }
    t.seen.enabled = true;
}

void LioBackend::repair(Target& t, const TargetRecord& settled) {
    bool remade = false;
    const auto missing = [&](int n) {
        auto s = t.seen.luns.find(n);
        return s == t.seen.luns.end() || s->second.empty();
    };
    for (const LostLun& lost : LostLuns(settled, missing, nullptr)) {
        const LunRecord& l = *lost.lun;
        if (!lost.problem.empty()) {
            log_->warning("LUN " + std::to_string(l.number) + " of " + Shown(t.name) +
                          " is recorded as granted but missing from the kernel's target, and "
                          "cannot be made again: " +
                          lost.problem);
            continue;
        }
        log_->warning("making LUN " + std::to_string(l.number) + " of " + Shown(t.name) +
                      " again: it is recorded as granted, but the kernel's target lost it "
                      "(removed by hand?)");
        if (!remade && (!fs_->isDir(lio::TpgDir(t.name)) ||
                        !fs_->isDir(lio::PortalDir(t.name, settings_.lioPortal))))
            makeTarget(t.name);
        remade = true;
        // Left unconfigured by a service start stopped while making it, it
        // would be exported serving nothing: made anew first.
        if (!ObjectConfigured(*fs_, l)) {
            if (fs_->isDir(lio::ObjectDir(false, l.serial)) ||
                fs_->isDir(lio::ObjectDir(true, l.serial))) {
                log_->info("making the storage object of LUN " + std::to_string(l.number) + " of " +
                           Shown(t.name) +
                           " anew: it is not configured as its record says (its serial " +
                           Shown(l.serial) + ", backed by " + Shown(l.path) + ")");
                removeObject(l);
            }
            makeObject(l);
        }
        exportLun(t.name, l);
        t.seen.luns[l.number] =
            fs_->linkTarget(lio::TpgLunDir(t.name, l.number) + "/" + lio::kLinkName);
    }
    restoreGroup(t);
}

}  // namespace scsitarget
}  // namespace ksso
