// Creating and deleting LUNs.
#pragma once

#include <set>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/Engine.h"
#include "scsitarget/core/GrantRecord.h"
#include "scsitarget/core/LunRequest.h"

namespace ksso {
namespace scsitarget {

template <class Driver>
void Engine<Driver>::createLun(const std::string& target, int bstorType, const std::string& text,
                               std::string& serialOut, int& lunOut) {
    driver().requireTargetName(target);
    const std::string path = RequestedBacking(target, bstorType, text, settings_.devSnapDir);
    driver().requireBackingFits(path);
    driver().carryOut(target, [&] {
        typename Driver::Target t = driver().lookUp(target, Need::Adding);
        requireManaged(t);
        const std::string doing = "a LUN backed by " + Shown(path) + " in " + Shown(target);
        requireOnlyOurs(t, doing);
        TargetRecord planned = *t.record;
        const LunRecord lun = PlanNewLun(planned, path, store_.holder(),
                                         [&](int n) { return driver().lunNumberTaken(t, n); });
        // A new LUN is visible at once to everyone the target admits, where
        // the service does not mask per LUN.
        if constexpr (!Driver::kMasksPerLun)
            driver().requireNoWiderAccess(t, planned, doing, std::string());
        // Written first: if this request dies from here on, the next one finds
        // the LUN as this client's and, this client being gone, deletes it.
        store_.save(planned);
        Undo undo;
        try {
            driver().makeLun(t, lun, undo);
            RequireSameData(path, lun.identity);
        } catch (const Contradicted&) {
            throw;
        } catch (const LunNumberTaken& taken) {
            // Someone else's LUN on that number: never ours to undo.
            try {
                undo.run();
            } catch (const Failure&) {
                // What is left of ours is this client's LUN no record holds
                // any more: settled by the next request.
            }
            planned.removeLun(lun.number);
            store_.save(planned);
            driver().contradicted(t,
                                  "making LUN " + std::to_string(lun.number) +
                                      ", which the record leaves free, answered: " + taken.what());
            throw Failure(taken.code(), std::string(taken.what()) + "; LUN " +
                                            std::to_string(lun.number) +
                                            " is someone else's and was left alone; nothing "
                                            "was changed");
        } catch (const Failure& f) {
            // Nothing known to be made: the record keeps the LUN as this
            // client's, and the next request, this client gone, removes
            // whatever the service made of it.
            if (undo.empty())
                throw;
            RollBackNewLun(store_, planned, lun.number, f, [&] { undo.run(); });
        }
        serialOut = lun.serial;
        lunOut = lun.number;
    });
}

template <class Driver>
void Engine<Driver>::deleteLun(const std::string& target, int lun) {
    driver().requireTargetName(target);
    if (!OurLunNumber(lun))
        return;  // never one of ours: nothing to delete (LUN 0 is tgt's controller)
    driver().carryOut(target, [&] {
        typename Driver::Target t = driver().lookUp(target, Need::Access);
        if (!t.record) {
            if (driver().inService(t) && !store_.leftToOthers(target))
                requireManaged(t);  // throws: not ours
            return;                 // already gone, or left to what is not ours
        }
        LunRecord* l = t.record->lun(lun);
        if (l == nullptr)
            return;  // gone already
        // Written first, the grants with it: whoever held only this LUN loses
        // its access, and a request killed half-way is carried through by the
        // next.
        const std::set<std::string> withdrawn = MarkLunDeleting(*t.record, *l, store_.holder());
        if (auto h = held_.find(target); h != held_.end())
            h->second.erase(l->serial);
        store_.save(*t.record);
        try {
            driver().settle(t, withdrawn);
        } catch (const Contradicted&) {
            throw;
        } catch (const Failure& f) {
            throw LunDeletionLeft(f, lun, target);
        }
    });
}

}  // namespace scsitarget
}  // namespace ksso
