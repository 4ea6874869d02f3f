// Adding and deleting targets.
#include <algorithm>

#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

TargetRecord HeldBy(const std::string& name, const std::string& holder) {
    TargetRecord r(name);
    r.holders.push_back(holder);
    return r;
}

bool Untouched(const ShownTarget& t) {
    return t.dataLuns().empty() && t.acl.empty() && t.nexuses.empty();
}

}  // namespace

void TgtBackend::addTarget(const std::string& name, const std::string& alias) {
    RequireTargetName(name);
    if (!alias.empty())
        throw Failure(kInvalidRequest, "a target alias (" + Shown(alias) +
                                           ") cannot be set on this service; nothing was changed");
    Underway held = begin({name});
    Target t;
    t.name = name;
    t.record = store_.load(name);
    const bool listed = t.record.has_value();
    if (listed) {
        relist(t);
        settle(t);
    }
    if (t.record && !t.record->luns.empty())
        throw Failure(kExists, "the target " + Shown(name) + " already exists, with " +
                                   std::to_string(t.record->luns.size()) +
                                   " LUN(s); nothing was changed");
    const bool fresh = !t.record;
    if (t.record) {
        // Recorded and empty: added by another request that is still under
        // way (it keeps its claim), or a retry of ours.
        TargetRecord record = *t.record;
        if (std::find(record.holders.begin(), record.holders.end(), store_.holder()) ==
            record.holders.end()) {
            record.holders.push_back(store_.holder());
            store_.save(record);
        }
        if (t.shown != nullptr)
            return;
    } else {
        // Written first: whatever happens from here on, the record tells the
        // next request what to finish or undo.
        store_.save(HeldBy(name, store_.holder()));
        store_.setLeftToOthers(name, false);
    }
    try {
        if (createTarget(name, t.all, listed))
            return;
    } catch (const Failure& f) {
        try {
            relist(t);
            if (fresh && t.shown == nullptr)
                store_.remove(name);
        } catch (const Failure&) {
            // The next request settles it: the record is ours and empty.
        }
        throw Failure(f.code(),
                      std::string(f.what()) + "; the target " + Shown(name) + " was not added");
    }
    // tgt has a target of that name that we keep no record of.
    relist(t);
    if (t.shown != nullptr && Untouched(*t.shown)) {
        // Empty and unreachable, left by an interrupted add: taking it over
        // exposes nothing.
        log_->info("took over tgt's target " + Shown(name) + " (tid " +
                   std::to_string(t.shown->tid) +
                   "), which had no record: it has no LUN, ACL entry or session");
        return;
    }
    if (fresh)
        store_.remove(name);
    throw Failure(kExists, "tgt already has the target " + Shown(name) +
                               (t.shown != nullptr ? " (tid " + std::to_string(t.shown->tid) + ")"
                                                   : std::string()) +
                               " with LUNs, ACL entries or sessions: this target already exists; "
                               "nothing was changed");
}

void TgtBackend::deleteTarget(const std::string& name) {
    RequireTargetName(name);
    proving([&] {
        Underway held = begin({name});
        Target t = lookUp(name);
        if (!t.record && (t.shown == nullptr || store_.leftToOthers(name)))
            return;  // already gone, or left to what is not ours
        if (t.shown != nullptr)
            managed(t);
        // A hardware snapshot's target is shared by every mount host that mapped
        // the device, and each one's unmap ends with this request: the target
        // goes with the last grant, and the others' LUNs stay meanwhile.
        // Only the LUNs tgt serves count; while tgt lacks the target, every
        // recorded LUN does, since the service start brings it back.
        const ShownTarget* shown = t.shown;
        const HeldLuns inUse = WhatHoldsTheTarget(*t.record, store_.holder(), [shown](int n) {
            return shown == nullptr || (shown->lun(n) != nullptr && shown->lun(n)->isData());
        });
        if (!inUse.settingUp.empty())
            throw Failure(kBusy, "the target " + Shown(name) + " still holds " + inUse.all() +
                                     "; the target was left in place");
        if (!inUse.granted.empty()) {
            // Released for this client: its claim goes, the grants keep the
            // target until the last of them is revoked.
            TargetRecord released = *t.record;
            std::vector<std::string>& holders = released.holders;
            const size_t claims = holders.size();
            holders.erase(std::remove(holders.begin(), holders.end(), store_.holder()),
                          holders.end());
            for (LunRecord& l : released.luns)
                if (l.holder == store_.holder() && (!l.grants.empty() || !l.pendingGrants.empty()))
                    l.holder.clear();
            if (holders.size() != claims || FormatRecord(released) != FormatRecord(*t.record))
                store_.save(released);
            log_->info("the target " + Shown(name) +
                       " stays for the other grants it still holds (" + inUse.granted +
                       "); it goes with the last of them");
            return;
        }
        if (t.shown == nullptr) {
            store_.remove(name);
            return;
        }
        // Written first, so that a request killed half-way is carried through by
        // the next one instead of leaving the target offline.
        t.record = MarkTargetDeleting(store_, *t.record);
        const int tid = t.shown->tid;
        try {
            settle(t);
        } catch (const MarkContradicted&) {
            throw;
        } catch (const Failure& f) {
            throw TargetDeletionLeft(f, name);
        }
        // Every session went with the target, when it went: no late login is
        // left to look for. One left to others keeps ours to be ended.
        if (t.shown != nullptr)
            return;
        revocations_.erase(
            std::remove_if(revocations_.begin(), revocations_.end(),
                           [&](const Revocation& r) { return r.target == name && r.tid == tid; }),
            revocations_.end());
    });
}

}  // namespace scsitarget
}  // namespace ksso
