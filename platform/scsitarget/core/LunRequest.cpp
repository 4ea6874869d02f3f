/*
 * Takes a request for a new LUN from its property string to an entry in the target's record, and
 * takes that entry back when making the LUN fails. RequestedBacking settles the data path,
 * PlanNewLun enters a pending LUN with that path, RequireSameData compares the data with the
 * identity noted in the plan, and RollBackNewLun ends a failed attempt. Planning changes the
 * caller's record in memory only; the rollback is the one step here that saves it.
 */
#include "scsitarget/core/LunRequest.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Names.h"
#include "scsitarget/core/PropertyString.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr int kFirstLun = 1;
constexpr int kLastLun = 255;

std::string BackingPath(const BackingProps& props, const std::string& devSnapDir) {
    // ParseBackingProps lets through exactly one of -ssid and -path, so without a UUID the path is
    // set.
    if (props.snapUuid.empty())
        return props.path;
    // Checked before the join, since a '/' or '..' in the UUID would lead out of `devSnapDir`.
    if (std::string problem = DevSnapUuidProblem(props.snapUuid); !problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
    return devSnapDir + "/" + props.snapUuid;
}

}  // namespace

std::string RequestedBacking(const std::string& target, int bstorType, const std::string& text,
                             const std::string& devSnapDir) {
    if (bstorType != KsScsiServer::BStorHwSnap && bstorType != KsScsiServer::BStorDevSnap &&
        bstorType != KsScsiServer::BStorPseudoBlkSnap)
        throw Failure(kInvalidRequest, "unknown backing-store type " + std::to_string(bstorType) +
                                           "; nothing was changed");
    BackingProps props = ParseBackingProps(text);
    if (props.targetIqn != target)
        throw Failure(kInvalidRequest, "the property string names the target " +
                                           Shown(props.targetIqn) + " but the request is for " +
                                           Shown(target) + "; nothing was changed");
    const std::string path = BackingPath(props, devSnapDir);
    if (std::string problem = BackingPathProblem(path); !problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
    return path;
}

int FreeLunNumber(const TargetRecord& record, const std::function<bool(int)>& taken) {
    // With 1 and 2 in use and 3 free on both sides the answer is 3; a low number that became free
    // is given out again before a higher one.
    for (int n = kFirstLun; n <= kLastLun; ++n)
        if (!taken(n) && record.lun(n) == nullptr)
            return n;
    throw Failure(kBusy, "the target " + Shown(record.name) + " has no free LUN number from 1 to " +
                             std::to_string(kLastLun) + " left; nothing was changed");
}

LunRecord PlanNewLun(TargetRecord& planned, const std::string& path, const std::string& holder,
                     const std::function<bool(int)>& taken) {
    LunRecord lun;
    lun.number = FreeLunNumber(planned, taken);
    lun.serial = NewSerial();
    lun.path = path;
    lun.identity = BackingIdentity(path);
    lun.state = LunState::Pending;
    lun.holder = holder;
    // Added last, so a failure in a step above leaves `planned` without a half-filled LUN.
    planned.addLun(lun);
    return lun;
}

bool OurLunNumber(int lun) {
    return lun >= kFirstLun && lun <= kLastLun;
}

void RequireSameData(const std::string& path, const std::string& identity) {
    if (BackingIdentity(path) != identity)
        throw Failure(kWouldWidenAccess, "the backing path " + Shown(path) +
                                             " was replaced while the LUN was being made");
}

void RollBackNewLun(RecordStore& store, TargetRecord& planned, int lun, const Failure& f,
                    const std::function<void()>& undo) {
    // The service goes first: when `undo` fails, the record is not saved without the LUN, and the
    // next request can still find it there. Either way the caller gets the code and text of `f`,
    // the first failure; the second one's text is dropped.
    try {
        undo();
        planned.removeLun(lun);
        store.save(planned);
    } catch (const Failure&) {
        throw Failure(f.code(), std::string(f.what()) + "; the new LUN " + std::to_string(lun) +
                                    " in " + Shown(planned.name) +
                                    " is granted to nobody and goes at the next request");
    }
    throw Failure(f.code(), std::string(f.what()) + "; the new LUN was removed again");
}

std::string NewSerial() {
    boost::uuids::random_generator generate;
    // 32 hexadecimal digits and 4 hyphens make the 36 characters.
    return boost::uuids::to_string(generate());
}

}  // namespace scsitarget
}  // namespace ksso
