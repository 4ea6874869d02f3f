// Adding and deleting targets.
#include <algorithm>

#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {
void LioBackend::addTarget(const std::string& name, const std::string& alias) {
    RequireLioTargetName(name);
    if (!alias.empty())
        throw Failure(kInvalidRequest, "a target alias (" + Shown(alias) +
                                           ") cannot be set on this service; nothing was changed");
    RecordStore::Lock held = lock();
    Target t = lookUp(name);
    if (t.record && !t.record->luns.empty())
        throw Failure(kExists, "the target " + Shown(name) + " already exists, with " +
                                   std::to_string(t.record->luns.size()) +
                                   " LUN(s); nothing was changed");
    if (!t.record && t.seen.exists && !t.seen.untouched())
        throw Failure(kExists, "the kernel's target already has the target " + Shown(name) +
                                   " with LUNs, ACLs or portal groups that this backend keeps no "
                                   "record of; nothing was changed");
    if (t.record)
        requireOnlyOurs(t, "adding the target again");
    const bool fresh = !t.record;
    TargetRecord record = t.record ? *t.record : TargetRecord(name);
    // Written first: whatever happens from here on, the record tells the next
    // request what to finish or undo.
    if (std::find(record.holders.begin(), record.holders.end(), store_.holder()) ==
        record.holders.end()) {
        record.holders.push_back(store_.holder());
        store_.save(record);
    }
    if (fresh && t.seen.exists)
        log_->info("took over the kernel's target " + Shown(name) +
                   ", which had no record: it has no LUN or ACL");
    try {
        makeTarget(name);
    } catch (const Failure& f) {
        try {
            reread(t);
            if (fresh) {
                if (t.seen.exists && t.seen.untouched())
                    removeTarget(t.seen);
                store_.remove(name);
            }
        } catch (const Failure&) {
            // The next request settles it: the record is ours and empty.
        }
        throw Failure(f.code(),
                      std::string(f.what()) + "; the target " + Shown(name) + " was not added");
    }
}

void LioBackend::deleteTarget(const std::string& name) {
    RequireLioTargetName(name);
    RecordStore::Lock held = lock();
    Target t = lookUp(name);
    if (!t.record && !t.seen.exists)
        return;  // already gone
    if (!t.record)
        managed(t);  // throws: not ours
    // A hardware snapshot's target is shared by every mount host that mapped
    // the device, and each one's unmap ends with this request: the target
    // goes with the last grant, and the others' LUNs stay meanwhile.
    const HeldLuns inUse = WhatHoldsTheTarget(*t.record, store_.holder(), [](int) { return true; });
    if (!inUse.settingUp.empty())
        throw Failure(kBusy, "the target " + Shown(name) + " still holds " + inUse.settingUp +
                                 "; the target was left in place");
    if (!inUse.granted.empty()) {
        // Released for this client: its claim goes, the grants keep the
        // target until the last of them is revoked.
        TargetRecord released = *t.record;
        std::vector<std::string>& holders = released.holders;
        holders.erase(std::remove(holders.begin(), holders.end(), store_.holder()), holders.end());
        // A grant still being made keeps its holder: it is final or rolled
        // back when that holder's requests end.
        for (LunRecord& l : released.luns)
            if (l.holder == store_.holder() && !l.grants.empty() && l.pendingGrants.empty())
                l.holder.clear();
        if (FormatRecord(released) != FormatRecord(*t.record))
            store_.save(released);
        log_->info("the target " + Shown(name) + " stays for the other grants it still holds (" +
                   inUse.granted + ")" +
                   (t.seen.exists ? std::string()
                                  : " (the kernel's target does not have it now; the service "
                                    "start brings it back)") +
                   "; it goes with the last of them");
        return;
    }
    // Written first, so that a request killed half-way is carried through by
    // the next one.
    t.record = MarkTargetDeleting(store_, *t.record);
    try {
        settle(t);
    } catch (const Failure& f) {
        throw TargetDeletionLeft(f, name);
    }
}

}  // namespace scsitarget
}  // namespace ksso
