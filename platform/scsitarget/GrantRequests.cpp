// Granting, revoking and moving a LUN's grant. tgt's ACL is per target, so the
// ACL is kept equal to the union of the target's LUN grants.
#include <algorithm>
#include <set>

#include "scsitarget/AccessRule.h"
#include "scsitarget/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string LunOf(int lun, const std::string& target) {
    return "LUN " + std::to_string(lun) + " of " + Shown(target);
}

// The LUN must be one we created and tgt still serves.
LunRecord& ServedLun(TargetRecord& record, const ShownTarget& shown, int lun) {
    const ShownLun* s = shown.lun(lun);
    LunRecord* r = record.lun(lun);
    if (s == nullptr || !s->isData())
        throw Failure(kNotFound, LunOf(lun, record.name) + " does not exist in tgt" +
                                     (r != nullptr ? " although it is recorded" : "") +
                                     "; nothing was changed");
    if (r == nullptr)
        throw Failure(kNotManaged, LunOf(lun, record.name) +
                                       " was not created by this backend (no record of it); "
                                       "nothing was changed");
    // The reference points into the caller's record, so what mapHost and remapHost change through
    // it lands in their planned copy.
    return *r;
}

void Erase(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

// Everyone who could log in once the plan is carried out: the ACL tgt has now plus the initiators
// the plan grants. Entries bound by hand stay in, so UngrantedReach judges them as well.
std::set<std::string> Admitted(const ShownTarget& shown, const TargetRecord& planned) {
    std::set<std::string> acl(shown.acl.begin(), shown.acl.end());
    std::set<std::string> granted = planned.initiators();
    acl.insert(granted.begin(), granted.end());
    return acl;
}

}  // namespace

// Works on a copy of the record: the grant is added and checked there, then tgt admits the
// initiator, and the record is saved last. A failed save takes back the bind made here.
void TgtBackend::mapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireTargetName(target);
    RequireInitiatorName(initiator);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    const ShownTarget& s = managed(t, target);
    TargetRecord planned = *t.record;
    LunRecord& l = ServedLun(planned, s, lun);
    // Both must hold for there to be nothing to do. A recorded grant that tgt's ACL lacks is bound
    // again, and an initiator admitted for another LUN still needs this grant recorded.
    if (l.grantedTo(initiator) && s.admits(initiator))
        return;
    if (!l.grantedTo(initiator))
        l.grants.push_back(initiator);
    // Admission opens the whole target. If LUNs 1 and 2 hold different data and are both granted
    // to A alone, granting LUN 1 to B would let B reach LUN 2 as well, so it is refused before tgt
    // is touched.
    if (std::string why = UngrantedReach(Exposure(s, planned), Admitted(s, planned)); !why.empty())
        throw Failure(kWouldWidenAccess, "granting " + LunOf(lun, target) + " to " +
                                             Shown(initiator) + ": " + why +
                                             "; nothing was changed");
    // Remembers whether this call made the ACL entry, so that a failed save does not unbind an
    // initiator that was admitted before.
    bool bound = false;
    if (!s.admits(initiator)) {
        tgtadm_.bind(s.tid, initiator);
        bound = true;
    }
    try {
        store_.save(planned);
    } catch (const Failure& f) {
        if (bound) {
            try {
                tgtadm_.unbind(s.tid, initiator);
            } catch (const Failure&) {
                throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                            " is left admitted to " + Shown(target) +
                                            " without a record of the grant");
            }
        }
        throw Failure(f.code(), std::string(f.what()) + "; the grant was withdrawn again");
    }
}

// Revoking can be repeated: a missing grant, LUN or target is no error. When only the record is
// left, the grant is taken out of it without a call to tgt.
void TgtBackend::unmapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireTargetName(target);
    RequireInitiatorName(initiator);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    if (!t.record && t.shown == nullptr)
        return;  // already gone
    if (!t.record)
        managed(t, target);  // throws: not ours
    TargetRecord planned = *t.record;
    bool changed = false;
    if (LunRecord* l = planned.lun(lun); l != nullptr && l->grantedTo(initiator)) {
        Erase(l->grants, initiator);
        changed = true;
    }
    // Whatever the record says, an initiator with no grant left must not be
    // admitted: this also finishes a revocation that stopped half-way.
    if (t.shown != nullptr && planned.initiators().count(initiator) == 0) {
        try {
            // Comes before the save, so a failure here leaves the stored record still naming the
            // grant, in line with the access the initiator keeps.
            endAccess(*t.shown, initiator);
        } catch (const Failure& f) {
            throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                        " keeps its access to " + Shown(target));
        }
    }
    if (changed)
        store_.save(planned);
}

// Moves the grant in a copy of the record, checks the resulting ACL, then admits the destination,
// ends the source's access and saves. `t.record` keeps the old grants, which the failure path
// needs.
void TgtBackend::remapHost(int lun, const std::string& target, const std::string& source,
                           const std::string& destination) {
    RequireTargetName(target);
    RequireInitiatorName(source);
    RequireInitiatorName(destination);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    const ShownTarget& s = managed(t, target);
    TargetRecord planned = *t.record;
    LunRecord& l = ServedLun(planned, s, lun);
    if (!l.grantedTo(source)) {
        if (!l.grantedTo(destination))
            throw Failure(kNotFound, LunOf(lun, target) + " is not granted to " + Shown(source) +
                                         ", so there is no grant to move; nothing was changed");
        // Moved already, by an earlier remap whose caller did not learn of it.
        if (planned.initiators().count(source) == 0)
            endAccess(s, source);
        return;
    }
    Erase(l.grants, source);
    // The destination may hold the grant already, from an earlier move that stopped half-way; it
    // must not be listed twice.
    if (!l.grantedTo(destination))
        l.grants.push_back(destination);
    const bool sourceLeaves = planned.initiators().count(source) == 0;
    std::set<std::string> acl = Admitted(s, planned);
    // The source is still in tgt's ACL at this point. Moving the only LUN from A to B would give
    // {A, B}, and A, no longer granted anything in the plan, would get the move refused.
    if (sourceLeaves)
        acl.erase(source);
    if (std::string why = UngrantedReach(Exposure(s, planned), acl); !why.empty())
        throw Failure(kWouldWidenAccess, "moving the grant of " + LunOf(lun, target) + " to " +
                                             Shown(destination) + ": " + why +
                                             "; nothing was changed");
    // The destination is admitted before the source is cut off, so a failing bind leaves the
    // source's access and the record as they were.
    if (!s.admits(destination))
        tgtadm_.bind(s.tid, destination);
    if (sourceLeaves) {
        try {
            endAccess(s, source);
        } catch (const Failure& f) {
            // Both hold it now, and the record must say so.
            TargetRecord both = *t.record;
            // Built from the old record, because `planned` has already lost the source. The
            // destination is added only if the old record did not name it.
            if (!both.lun(lun)->grantedTo(destination))
                both.lun(lun)->grants.push_back(destination);
            store_.save(both);
            throw Failure(f.code(), LunOf(lun, target) + " was granted to " + Shown(destination) +
                                        ", but revoking it from " + Shown(source) +
                                        " failed: " + f.what() + "; both hold it now");
        }
    }
    try {
        store_.save(planned);
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; tgt admits " + Shown(destination) +
                                    " but the record still names " + Shown(source) +
                                    " (a repeated remap finishes it)");
    }
}

}  // namespace scsitarget
}  // namespace ksso
