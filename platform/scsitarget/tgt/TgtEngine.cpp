// What the request engine asks of tgt: the look's answers and the single
// changes of each request.
#include <algorithm>
#include <set>

#include "scsitarget/core/EngineEnding.h"
#include "scsitarget/core/EngineGrants.h"
#include "scsitarget/core/EngineLuns.h"
#include "scsitarget/core/EngineTargets.h"
#include "scsitarget/tgt/Exposure.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {

template class Engine<TgtBackend>;

namespace {

bool IsNotFound(const TgtadmError& e) {
    return e.kind() == TgtadmError::Refused && e.code() == kNotFound;
}

}  // namespace

void TgtBackend::requireTargetName(const std::string& name) {
    RequireTargetName(name);
}

void TgtBackend::requireInitiatorName(const std::string& name) {
    RequireInitiatorName(name);
}

void TgtBackend::carryOut(const std::string& target, const std::function<void()>& request) {
    proving([&] {
        Underway held = begin({target});
        request();
    });
}

// A target we keep no record of is not looked for: the first try at making
// it goes by the tid hint, and tgt's answer tells whether the name is taken.
TgtBackend::Target TgtBackend::lookUpIfRecorded(const std::string& name) {
    Target t;
    t.name = name;
    t.record = store_.load(name);
    if (t.record) {
        relist(t);
        settle(t);
    }
    return t;
}

bool TgtBackend::untouched(const Target& t) {
    return t.shown != nullptr && t.shown->dataLuns().empty() && t.shown->acl.empty() &&
           t.shown->nexuses.empty();
}

bool TgtBackend::servesData(const Target& t, int lun) {
    return t.shown != nullptr && t.shown->lun(lun) != nullptr && t.shown->lun(lun)->isData();
}

bool TgtBackend::lunNumberTaken(const Target& t, int lun) {
    return t.shown != nullptr && t.shown->lun(lun) != nullptr;
}

bool TgtBackend::reaches(const Target& t, const std::string& initiator) {
    return t.shown != nullptr &&
           (t.shown->admits(initiator) ||
            std::any_of(t.shown->nexuses.begin(), t.shown->nexuses.end(),
                        [&](const ShownNexus& n) { return n.initiator == initiator; }));
}

std::string TgtBackend::describe(const Target& t) {
    return "tgt's target " + Shown(t.name) + at(t);
}

std::string TgtBackend::at(const Target& t) {
    return t.shown != nullptr ? " (tid " + std::to_string(t.shown->tid) + ")" : std::string();
}

ManagedWords TgtBackend::managedWords(const Target& t) const {
    return {"tgt has a target " + Shown(t.name) + " (tid " +
                (t.shown != nullptr ? std::to_string(t.shown->tid) : std::string()) + ")",
            "tgt does not have it (was tgtd restarted? the service start restores it)"};
}

bool TgtBackend::makeTarget(Target& t) {
    return createTarget(t.name, t.all, t.looked).has_value();
}

void TgtBackend::requireBackingFits(const std::string& path) {
    if (std::string problem = ConfValueProblem("backing path", path); !problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
}

void TgtBackend::requireNoWiderAccess(const Target& t, const TargetRecord& planned,
                                      const std::string& doing, const std::string& leaving) const {
    std::set<std::string> acl(t.shown->acl.begin(), t.shown->acl.end());
    const std::set<std::string> granted = planned.initiatorsWithPending();
    acl.insert(granted.begin(), granted.end());
    if (!leaving.empty())
        acl.erase(leaving);
    if (std::string why = UngrantedReach(Exposure(*t.shown, planned), acl); !why.empty())
        throw Failure(kWouldWidenAccess, doing + ": " + why + "; nothing was changed");
}

void TgtBackend::makeLun(Target& t, const LunRecord& lun, Undo& undo) {
    const int tid = t.shown->tid;
    try {
        tgtadm_.newLun(tid, lun.number, lun.path);
    } catch (const TgtadmError& e) {
        if (e.kind() == TgtadmError::Refused && e.says("already exists"))
            throw LunNumberTaken(e.code(), e.what());
        throw;
    }
    undo.add([this, tid, n = lun.number] { deleteLunFromTgt(tid, n); });
    tgtadm_.setLunSerial(tid, lun.number, lun.serial);
}

// The initiator's CHAP accounts; chap.ini that cannot be read fails the request.
config::ChapCredentials TgtBackend::chapOf(const std::string& initiator, const std::string& doing) {
    try {
        return chapFor(initiator);
    } catch (const Failure& f) {
        throw Failure(f.code(), doing + " to " + Shown(initiator) + ": " + f.what() +
                                    "; nothing was changed: fix the file, then repeat");
    }
}

bool TgtBackend::grantInEffect(const Target& t, const LunRecord&, const std::string& initiator,
                               const config::ChapCredentials& chap) const {
    const bool wasChap = t.record->chapInitiators().count(initiator) != 0;
    return t.shown->admits(initiator) && wasChap == chap.enabled();
}

void TgtBackend::planGrant(TargetRecord& planned, const std::string& initiator,
                           const config::ChapCredentials& chap) {
    for (LunRecord& l : planned.luns)
        if (l.grantedTo(initiator) ||
            std::count(l.pendingGrants.begin(), l.pendingGrants.end(), initiator) != 0)
            l.setChap(initiator, chap.enabled());
}

// The bind comes after the record: a request killed in between leaves a
// pending grant of a client that is gone, which the next request withdraws.
void TgtBackend::grant(Target& t, const LunRecord& l, const std::string& initiator,
                       const config::ChapCredentials& chap) {
    const int tid = t.shown->tid;
    // Tagged for the host it is granted to, the grant being made included.
    LunRecord served = l;
    for (const std::string& p : l.pendingGrants)
        if (!served.grantedTo(p))
            served.grants.push_back(p);
    try {
        setDeviceId(tid, served);
    } catch (const TgtadmError& e) {
        if (IsNotFound(e))
            contradicted(t, "setting the device id of " + LunOf(l.number, t.name) +
                                ", which the record holds, answered: " + e.what());
        throw;
    }
    // The accounts before the name: never a moment the name alone admits.
    if (chap.enabled())
        bindChap(tid, t.name, chap);
    if (!t.shown->admits(initiator))
        tgtadm_.bind(tid, initiator);
}

// Granted with CHAP before, without it now (chap.ini changed).
void TgtBackend::granted(Target& t, const std::string& initiator, bool wasChap,
                         const config::ChapCredentials& chap) {
    if (wasChap && !chap.enabled())
        releaseChap(t, {initiator});
}

// Its name is unbound by now; its account goes once no CHAP grant of the
// target needs it.
void TgtBackend::revoked(Target& t, const std::string& initiator, bool wasChap) {
    if (wasChap && (!t.record || t.record->chapInitiators().count(initiator) == 0))
        releaseChap(t, {initiator});
}

void TgtBackend::move(Target& t, const LunRecord& moved, const std::string&,
                      const std::string& destination, const config::ChapCredentials& chap,
                      const std::string& leaving) {
    const int tid = t.shown->tid;
    setDeviceId(tid, moved);
    if (chap.enabled())
        bindChap(tid, t.name, chap);
    if (!t.shown->admits(destination))
        tgtadm_.bind(tid, destination);
    if (!leaving.empty())
        endAccess(t, {leaving});
}

void TgtBackend::moveUndone(Target& t, int lun) {
    if (t.record && t.shown != nullptr && t.record->lun(lun) != nullptr)
        setDeviceId(t.shown->tid, *t.record->lun(lun));
}

}  // namespace scsitarget
}  // namespace ksso
