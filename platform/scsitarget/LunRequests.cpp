// Creating and deleting LUNs.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <set>

#include "KsScsiSrvClient.h"
#include "scsitarget/AccessRule.h"
#include "scsitarget/BackingStore.h"
#include "scsitarget/Names.h"
#include "scsitarget/PropertyString.h"
#include "scsitarget/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

// LUN 0 is tgt's controller; initiators see other numbers above 255.
constexpr int kFirstLun = 1;
constexpr int kLastLun = 255;

// 36 characters, tgt's limit, and unique where tgt's defaults repeat.
std::string NewSerial() {
    // A fresh random UUID prints as 32 hex digits and four hyphens, which makes the 36 characters.
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// The lowest number absent from both tgt's listing and the record is taken, so a LUN that is
// recorded but not in tgt at the moment keeps its number. With 1 and 2 shown and 3 only recorded,
// the result is 4.
int FreeLun(const ShownTarget& shown, const TargetRecord& record) {
    for (int n = kFirstLun; n <= kLastLun; ++n)
        if (shown.lun(n) == nullptr && record.lun(n) == nullptr)
            return n;
    throw Failure(kBusy, "the target " + Shown(record.name) + " has no free LUN number from 1 to " +
                             std::to_string(kLastLun) + " left; nothing was changed");
}

// The union of those tgt admits now and those the planned record grants: either list may hold an
// initiator the other lacks, and both count when judging who could reach a new LUN.
std::set<std::string> AdmittedAfter(const ShownTarget& shown, const TargetRecord& planned) {
    std::set<std::string> acl(shown.acl.begin(), shown.acl.end());
    std::set<std::string> granted = planned.initiators();
    acl.insert(granted.begin(), granted.end());
    return acl;
}

// An empty snapUuid means the caller's path is used as given. Otherwise the UUID becomes a path
// component, so it is checked before it is joined to the directory. createLun passes either result
// through BackingPathProblem.
std::string BackingPath(const BackingProps& props, const std::string& devSnapDir) {
    if (props.snapUuid.empty())
        return props.path;
    std::string problem = DevSnapUuidProblem(props.snapUuid);
    if (!problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
    return devSnapDir + "/" + props.snapUuid;
}

}  // namespace

void TgtBackend::createLun(const std::string& target, int bstorType, const std::string& text,
                           std::string& serialOut, int& lunOut) {
    RequireTargetName(target);
    // The type is only checked against the three known values; the backing path comes from the
    // property string alone.
    if (bstorType != KsScsiServer::BStorHwSnap && bstorType != KsScsiServer::BStorDevSnap &&
        bstorType != KsScsiServer::BStorPseudoBlkSnap)
        throw Failure(kInvalidRequest, "unknown backing-store type " + std::to_string(bstorType) +
                                           "; nothing was changed");
    BackingProps props = ParseBackingProps(text);
    if (props.targetIqn != target)
        throw Failure(kInvalidRequest, "the property string names the target " +
                                           Shown(props.targetIqn) + " but the request is for " +
                                           Shown(target) + "; nothing was changed");
    const std::string path = BackingPath(props, settings_.devSnapDir);
    if (std::string problem = BackingPathProblem(path); !problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");

    // Everything above looks at the request alone, so a malformed one fails without waiting for
    // the lock. It is held until return, which keeps the number FreeLun picks and the record
    // copied below valid up to the save.
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    const ShownTarget& s = managed(t, target);
    TargetRecord planned = *t.record;
    const LunRecord lun{FreeLun(s, planned), NewSerial(), path, {}};
    planned.addLun(lun);
    // A new LUN is visible at once to everyone the target admits.
    if (std::string why = UngrantedReach(Exposure(s, planned), AdmittedAfter(s, planned));
        !why.empty())
        throw Failure(kWouldWidenAccess, "a LUN backed by " + Shown(path) + " in " + Shown(target) +
                                             ": " + why + "; nothing was changed");
    // Outside the try block: if this call fails, there is no new LUN to take back.
    tgtadm_.newLun(s.tid, lun.number, path);
    try {
        tgtadm_.setLunSerial(s.tid, lun.number, lun.serial);
        store_.save(planned);
    } catch (const Failure& f) {
        // The undo must not hide the first failure: both outcomes rethrow its code and text, and
        // differ only in whether the LUN was removed.
        try {
            tgtadm_.deleteLun(s.tid, lun.number);
        } catch (const Failure&) {
            throw Failure(f.code(), std::string(f.what()) + "; the new LUN " +
                                        std::to_string(lun.number) + " is left in " +
                                        Shown(target) + ", granted to nobody");
        }
        throw Failure(f.code(), std::string(f.what()) + "; the new LUN was removed again");
    }
    // Set only after the record is saved, so a caller that gets an exception finds its variables
    // unchanged.
    serialOut = lun.serial;
    lunOut = lun.number;
}

void TgtBackend::deleteLun(const std::string& target, int lun) {
    RequireTargetName(target);
    if (lun < kFirstLun || lun > kLastLun)
        return;  // never one of ours: nothing to delete (LUN 0 is tgt's controller)
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    if (!t.record && t.shown == nullptr)
        return;  // already gone
    // The target is recorded but not in tgt, so only the record is trimmed, and it is rewritten
    // only if it held this LUN.
    if (t.shown == nullptr) {
        if (t.record->lun(lun) != nullptr) {
            t.record->removeLun(lun);
            store_.save(*t.record);
        }
        return;
    }
    const ShownTarget& s = managed(t, target);
    // A copy, because the old record is still needed below to tell what changed and who lost
    // access.
    TargetRecord planned = *t.record;
    planned.removeLun(lun);
    // The LUN may already be gone from tgt while still recorded, as when an earlier save failed; a
    // repeated call then just finishes the record.
    const ShownLun* shownLun = s.lun(lun);
    if (shownLun != nullptr && shownLun->isData())
        tgtadm_.deleteLun(s.tid, lun);
    if (planned.luns.size() != t.record->luns.size())
        store_.save(planned);
    // Whoever held only this LUN must no longer be admitted to the target.
    const std::set<std::string> still = planned.initiators();
    // If LUN 1 was granted to A and B, and LUN 2 to B, deleting LUN 1 leaves only B in the planned
    // record, so access ends for A alone.
    for (const std::string& initiator : t.record->initiators()) {
        if (still.count(initiator) != 0)
            continue;
        try {
            endAccess(s, initiator);
        } catch (const Failure& f) {
            throw Failure(f.code(), "LUN " + std::to_string(lun) + " was deleted, but " +
                                        Shown(initiator) + " is still admitted to " +
                                        Shown(target) + ": " + f.what());
        }
    }
}

}  // namespace scsitarget
}  // namespace ksso
