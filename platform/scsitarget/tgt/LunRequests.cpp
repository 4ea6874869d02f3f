// Creating and deleting LUNs.
#include <algorithm>
#include <set>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/LunRequest.h"
#include "scsitarget/core/Names.h"
#include "scsitarget/tgt/Exposure.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

std::set<std::string> AdmittedAfter(const ShownTarget& shown, const TargetRecord& planned) {
    std::set<std::string> acl(shown.acl.begin(), shown.acl.end());
    std::set<std::string> granted = planned.initiatorsWithPending();
    acl.insert(granted.begin(), granted.end());
    return acl;
}

}  // namespace

void TgtBackend::createLun(const std::string& target, int bstorType, const std::string& text,
                           std::string& serialOut, int& lunOut) {
    RequireTargetName(target);
    const std::string path = RequestedBacking(target, bstorType, text, settings_.devSnapDir);
    if (std::string problem = ConfValueProblem("backing path", path); !problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");

    proving([&] {
        Underway held = begin({target});
        Target t = lookUp(target, Sessions::NotNeeded);
        const ShownTarget& s = managed(t);
        requireOnlyOurs(t, "a LUN backed by " + Shown(path) + " in " + Shown(target));
        const int tid = s.tid;
        TargetRecord planned = *t.record;
        const LunRecord lun =
            PlanNewLun(planned, path, store_.holder(), [&](int n) { return s.lun(n) != nullptr; });
        // A new LUN is visible at once to everyone the target admits.
        if (std::string why = UngrantedReach(Exposure(s, planned), AdmittedAfter(s, planned));
            !why.empty())
            throw Failure(kWouldWidenAccess, "a LUN backed by " + Shown(path) + " in " +
                                                 Shown(target) + ": " + why +
                                                 "; nothing was changed");
        // Written first: if this request dies from here on, the next one finds
        // the LUN as this client's and, this client being gone, deletes it.
        store_.save(planned);
        bool created = false;
        try {
            try {
                tgtadm_.newLun(tid, lun.number, path);
                created = true;
            } catch (const TgtadmError& e) {
                if (e.kind() != TgtadmError::Refused || !e.says("already exists"))
                    throw;
                // Someone else's LUN on that number: never ours to undo.
                planned.removeLun(lun.number);
                store_.save(planned);
                contradicted(t, "making LUN " + std::to_string(lun.number) +
                                    ", which the record leaves free, answered: " + e.what());
                throw Failure(e.code(), std::string(e.what()) + "; LUN " +
                                            std::to_string(lun.number) +
                                            " is someone else's and was left alone; nothing was "
                                            "changed");
            }
            tgtadm_.setLunSerial(tid, lun.number, lun.serial);
            RequireSameData(path, lun.identity);
        } catch (const MarkContradicted&) {
            throw;
        } catch (const Failure& f) {
            if (!core::RollbackMayDelete(created))
                throw;
            RollBackNewLun(store_, planned, lun.number, f,
                           [&] { deleteLunFromTgt(tid, lun.number); });
        }
        serialOut = lun.serial;
        lunOut = lun.number;
    });
}

void TgtBackend::deleteLun(const std::string& target, int lun) {
    RequireTargetName(target);
    if (!OurLunNumber(lun))
        return;  // never one of ours: nothing to delete (LUN 0 is tgt's controller)
    proving([&] {
        Underway held = begin({target});
        Target t = lookUp(target);
        if (!t.record) {
            if (t.shown != nullptr && !store_.leftToOthers(target))
                managed(t);  // throws: not ours
            return;          // already gone, or left to what is not ours
        }
        LunRecord* l = t.record->lun(lun);
        if (l == nullptr)
            return;  // gone already (tgt serves no LUN the record lacks: settled above)
        // Written first, the grants with it: whoever held only this LUN loses its
        // access, and a request killed half-way is carried through by the next.
        const std::set<std::string> withdrawn = MarkLunDeleting(*t.record, *l, store_.holder());
        store_.save(*t.record);
        try {
            settle(t, withdrawn);
        } catch (const MarkContradicted&) {
            throw;
        } catch (const Failure& f) {
            throw LunDeletionLeft(f, lun, target);
        }
    });
}

}  // namespace scsitarget
}  // namespace ksso
