// Creating and deleting LUNs.
#include <algorithm>
#include <set>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/LunRequest.h"
#include "scsitarget/core/Names.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {

void LioBackend::createLun(const std::string& target, int bstorType, const std::string& text,
                           std::string& serialOut, int& lunOut) {
    RequireLioTargetName(target);
    const std::string path = RequestedBacking(target, bstorType, text, settings_.devSnapDir);

    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    managed(t);
    requireOnlyOurs(t, "adding a LUN");
    TargetRecord planned = *t.record;
    const LunRecord lun = PlanNewLun(planned, path, store_.holder(),
                                     [&](int n) { return t.seen.luns.count(n) != 0; });
    // Written first: if this request dies from here on, the next one finds
    // the LUN as this client's and, this client being gone, deletes it. No
    // initiator sees it before it is mapped into an ACL.
    store_.save(planned);
    bool exported = false;
    try {
        makeObject(lun);
        // Never into a LUN another tool made meanwhile.
        if (fs_->exists(lio::TpgLunDir(target, lun.number)))
            throw Failure(kExists, "LUN " + std::to_string(lun.number) + " appeared in " +
                                       Shown(target) +
                                       " while it was being made (by another "
                                       "tool); repeat");
        exported = true;
        exportLun(target, lun);
        RequireSameData(path, lun.identity);
    } catch (const Failure& f) {
        RollBackNewLun(store_, planned, lun.number, f, [&] {
            if (exported)
                unexportLun(target, lun.number);
            removeObject(lun);
        });
    }
    serialOut = lun.serial;
    lunOut = lun.number;
}

void LioBackend::deleteLun(const std::string& target, int lun) {
    RequireLioTargetName(target);
    if (!OurLunNumber(lun))
        return;  // never one of ours
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    if (!t.record) {
        if (t.seen.exists)
            managed(t);  // throws: not ours
        return;          // already gone
    }
    LunRecord* l = t.record->lun(lun);
    if (l == nullptr)
        return;
    // Written first, the grants with it: a request killed half-way is
    // carried through by the next.
    const std::set<std::string> withdrawn = MarkLunDeleting(*t.record, *l, store_.holder());
    if (auto h = held_.find(target); h != held_.end())
        h->second.erase(lun);
    store_.save(*t.record);
    try {
        settle(t, withdrawn);
    } catch (const Failure& f) {
        throw LunDeletionLeft(f, lun, target);
    }
}

}  // namespace scsitarget
}  // namespace ksso
