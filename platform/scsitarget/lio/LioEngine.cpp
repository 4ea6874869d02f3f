// What the request engine asks of the kernel's target: the look's answers and
// the single changes of each request.
#include <algorithm>

#include "scsitarget/core/EngineEnding.h"
#include "scsitarget/core/EngineGrants.h"
#include "scsitarget/core/EngineLuns.h"
#include "scsitarget/core/EngineTargets.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {

// Instantiates the engine's template for this backend here, where the bodies from the Engine
// headers above are visible; a hook the engine calls in a form LioBackend does not offer fails to
// compile at this point.
template class Engine<LioBackend>;

void LioBackend::requireTargetName(const std::string& name) {
    RequireLioTargetName(name);
}

void LioBackend::requireInitiatorName(const std::string& name) {
    RequireLioInitiatorName(name);
}

void LioBackend::carryOut(const std::string&, const std::function<void()>& request) {
    // The lock is a local, so it covers the whole request and is released whether that returns or
    // throws. The accounts are dropped only once the lock is had, so what chap() reads next is no
    // older than the end of the wait.
    RecordStore::Lock held = store_.lock(kLockWait);
    // chap.ini is read afresh by each request: an edit applies to the next.
    chap_.reset();
    request();
}

bool LioBackend::servesData(const Target& t, int lun) {
    auto s = t.seen.luns.find(lun);
    return s != t.seen.luns.end() && !s->second.empty();
}

std::string LioBackend::describe(const Target& t) {
    return "the kernel's target " + Shown(t.name);
}

ManagedWords LioBackend::managedWords(const Target& t) const {
    return {"the kernel's target has a target " + Shown(t.name),
            "the kernel's target does not have it (was the machine restarted or a module "
            "reloaded? the service start restores it)"};
}

bool LioBackend::makeTarget(Target& t) {
    try {
        makeTarget(t.name);
    } catch (const Failure&) {
        // What this call made of a target nobody uses yet goes again.
        try {
            reread(t);
            // This throw only leaves the inner try: the handler below swallows it and the removal
            // is skipped, so a target with recorded LUNs or a second holder stays. A failure of
            // reread or removeTarget is swallowed too; the caller gets the first failure either
            // way.
            if (!t.record->luns.empty() || !t.seen.exists || !t.seen.untouched() ||
                t.record->holders.size() != 1)
                throw;
            removeTarget(t.seen);
        } catch (const Failure&) {
        }
        throw;
    }
    return true;
}

void LioBackend::makeLun(Target& t, const LunRecord& lun, Undo& undo) {
    // Registered before the object is made, so that one left half made is removed as well.
    undo.add([this, lun] { removeObject(lun); });
    makeObject(lun);
    // Never into a LUN another tool made meanwhile.
    if (fs_->exists(lio::TpgLunDir(t.name, lun.number)))
        throw LunNumberTaken(kExists, "LUN " + std::to_string(lun.number) + " appeared in " +
                                          Shown(t.name) +
                                          " while it was being made (by another tool)");
    // Registered only after the check above: earlier, undoing would take out the LUN another tool
    // made under this number.
    undo.add([this, name = t.name, n = lun.number] { unexportLun(name, n); });
    exportLun(t.name, lun);
}

config::ChapCredentials LioBackend::chapOf(const std::string& initiator, const std::string&) {
    try {
        return chap().lookup(initiator);
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; nothing was changed");
    }
}

void LioBackend::requireChapFits(const Target& t, const TargetRecord&, const std::string& initiator,
                                 const config::ChapCredentials&, const std::string& leaving,
                                 const std::string& doing) {
    // The credentials handed in go unused: the check looks the accounts up itself, for the
    // initiator and for the other ACLs configfs shows.
    requireChapFitsAcls(t.name, initiator, leaving, doing);
}

void LioBackend::grant(Target& t, const LunRecord& l, const std::string& initiator,
                       const config::ChapCredentials&) {
    mapLun(t.name, initiator, l.number);
}

void LioBackend::move(Target& t, const LunRecord& moved, const std::string& source,
                      const std::string& destination, const config::ChapCredentials&,
                      const std::string& leaving) {
    // The destination is mapped first: if that throws, the source's mapping has not been touched.
    mapLun(t.name, destination, moved.number, leaving);
    t.seen.acls[destination][moved.number] = moved.number;
    unmapLun(t, source, moved.number);
}

bool LioBackend::servesListed(const TargetRecord& listed) const {
    const LioTarget seen = ReadLioTarget(*fs_, listed.name);
    // A grant is served only through an enabled group on our portal, and
    // only to those granted.
    const bool granted = std::any_of(listed.luns.begin(), listed.luns.end(),
                                     [](const LunRecord& l) { return !l.grants.empty(); });
    // A record without grants asks nothing of the kernel: the answer is then true even if the
    // group is missing.
    if (granted &&
        (!seen.group || !seen.enabled || !seen.hasPortal(settings_.lioPortal) || seen.openToAll))
        return false;
    for (const LunRecord& l : listed.luns) {
        if (l.grants.empty())
            continue;
        auto s = seen.luns.find(l.number);
        // The number alone is not enough: LUN 2 may be there but link to another object than its
        // record describes, and then the grant is not served.
        if (s == seen.luns.end() || !LinksToObjectOf(s->second, l))
            return false;
        for (const std::string& g : l.grants)
            if (!seen.maps(g, l.number))
                return false;
    }
    return true;
}

}  // namespace scsitarget
}  // namespace ksso
