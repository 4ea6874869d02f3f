// Adding and deleting targets.
#include <algorithm>

#include "scsitarget/Failure.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {
namespace {

// The LUNs that keep the target: granted to someone, or being set up by
// another live request; empty when there are none.
std::string HeldLuns(const TargetRecord& record, const std::string& ourToken) {
    std::string held;
    for (const LunRecord& l : record.luns) {
        std::string why;
        std::vector<std::string> to = l.grants;
        to.insert(to.end(), l.pendingGrants.begin(), l.pendingGrants.end());
        for (const std::string& g : to)
            why += (why.empty() ? "granted to " : ", ") + Shown(g);
        if (why.empty() && !l.holder.empty() && l.holder != ourToken)
            why = "being set up by another request";
        if (!why.empty())
            held += (held.empty() ? "" : "; ") + ("LUN " + std::to_string(l.number) + " " + why);
    }
    return held;
}

}  // namespace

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
    // the device: only the last one's unmap takes it.
    if (std::string granted = HeldLuns(*t.record, store_.holder()); !granted.empty())
        throw Failure(kBusy, "the target " + Shown(name) + " still holds " + granted +
                                 (t.seen.exists ? std::string()
                                                : " (the kernel's target does not have it now; "
                                                  "the service start brings it back)") +
                                 "; the target was left in place");
    TargetRecord going = *t.record;
    going.deleting = true;
    // Written first, so that a request killed half-way is carried through by
    // the next one.
    store_.save(going);
    t.record = going;
    try {
        settle(t);
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; the target " + Shown(name) +
                                    " is marked for deletion, which the next request finishes");
    }
}

}  // namespace scsitarget
}  // namespace ksso
