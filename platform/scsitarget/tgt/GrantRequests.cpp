// Granting, revoking and moving a LUN's grant. tgt's ACL is per target, so the
// ACL is kept equal to the union of the target's LUN grants.
#include <algorithm>
#include <set>

#include "scsitarget/core/GrantRecord.h"
#include "scsitarget/tgt/Exposure.h"
#include "scsitarget/tgt/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

std::set<std::string> Admitted(const ShownTarget& shown, const TargetRecord& planned) {
    std::set<std::string> acl(shown.acl.begin(), shown.acl.end());
    std::set<std::string> granted = planned.initiatorsWithPending();
    acl.insert(granted.begin(), granted.end());
    return acl;
}

// The grant's CHAP flag on every LUN of the target granted to `initiator`:
// tgt binds accounts per target, so one initiator's grants there agree.
void SetChap(TargetRecord& record, const std::string& initiator, bool chap) {
    for (LunRecord& l : record.luns)
        if (l.grantedTo(initiator) ||
            std::count(l.pendingGrants.begin(), l.pendingGrants.end(), initiator) != 0)
            l.setChap(initiator, chap);
}

}  // namespace

// The initiator's CHAP accounts; chap.ini that cannot be read fails the request.
config::ChapCredentials TgtBackend::chapOf(const std::string& initiator, const std::string& doing) {
    try {
        return chapFor(initiator);
    } catch (const Failure& f) {
        throw Failure(f.code(), doing + " to " + Shown(initiator) + ": " + f.what() +
                                    "; nothing was changed: fix the file, then repeat");
    }
}

void TgtBackend::mapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireTargetName(target);
    RequireInitiatorName(initiator);
    proving([&] {
        Underway held = begin({target});
        const config::ChapCredentials chap = chapOf(initiator, "granting " + LunOf(lun, target));
        Target t = lookUp(target, Sessions::NotNeeded);
        const ShownTarget& s = managed(t);
        requireOnlyOurs(t, "granting " + LunOf(lun, target) + " to " + Shown(initiator));
        const int tid = s.tid;
        TargetRecord planned = *t.record;
        LunRecord& l =
            ServedLun(planned, lun, s.lun(lun) != nullptr && s.lun(lun)->isData(), "tgt");
        const bool wasChap = planned.chapInitiators().count(initiator) != 0;
        if (l.grantedTo(initiator) && s.admits(initiator) && wasChap == chap.enabled())
            return;
        const std::string doing = "granting " + LunOf(lun, target) + " to " + Shown(initiator);
        requireChapFits(planned, initiator, chap, doing);
        if (!l.grantedTo(initiator))
            l.grants.push_back(initiator);
        SetChap(planned, initiator, chap.enabled());
        // In use from now on: neither the LUN nor the target needs this client's
        // claim any more, and a claim left behind would only cost a rewrite.
        l.state = LunState::Live;
        l.holder.clear();
        planned.holders.erase(
            std::remove_if(planned.holders.begin(), planned.holders.end(),
                           [&](const std::string& h) { return h == store_.holder() || !alive(h); }),
            planned.holders.end());
        if (std::string why = UngrantedReach(Exposure(s, planned), Admitted(s, planned));
            !why.empty())
            throw Failure(kWouldWidenAccess, "granting " + LunOf(lun, target) + " to " +
                                                 Shown(initiator) + ": " + why +
                                                 "; nothing was changed");
        // The bind comes before the record: a request killed in between leaves
        // an ACL entry no record justifies, which the next request removes.
        const bool bound = !s.admits(initiator);
        try {
            setDeviceId(tid, l);
        } catch (const TgtadmError& e) {
            if (e.kind() == TgtadmError::Refused && e.code() == kNotFound)
                contradicted(t, "setting the device id of " + LunOf(lun, target) +
                                    ", which the record holds, answered: " + e.what());
            throw;
        }
        try {
            // The accounts before the name: never a moment the name alone admits.
            if (chap.enabled())
                bindChap(tid, target, chap);
            if (bound)
                tgtadm_.bind(tid, initiator);
            store_.save(planned);
            t.record = planned;
            log_->info("granted " + LunOf(lun, target) + " (tid " + std::to_string(tid) + ") to " +
                       Shown(initiator) +
                       (chap.enabled() ? " with CHAP (" + chap.origin + ")" : ""));
        } catch (const Failure& f) {
            if (bound) {
                try {
                    settle(t, {initiator});  // the record still lacks the grant: this unbinds it
                } catch (const Failure&) {
                    throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                                " may be left admitted to " + Shown(target) +
                                                " until the next request, which withdraws it");
                }
            }
            throw Failure(f.code(), std::string(f.what()) + "; the grant was withdrawn again");
        }
        // Granted with CHAP before, without it now (chap.ini changed).
        if (wasChap && !chap.enabled())
            releaseChap(t, {initiator});
    });
}

void TgtBackend::unmapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireTargetName(target);
    RequireInitiatorName(initiator);
    proving([&] {
        Underway held = begin({target});
        Target t = lookUp(target);
        if (!t.record) {
            // Left to what is not ours: nothing of ours is there, unless that
            // initiator is admitted there by someone else, not ours to end.
            const bool admitted =
                t.shown != nullptr &&
                (t.shown->admits(initiator) ||
                 std::any_of(t.shown->nexuses.begin(), t.shown->nexuses.end(),
                             [&](const ShownNexus& n) { return n.initiator == initiator; }));
            if (t.shown != nullptr && (admitted || !store_.leftToOthers(target)))
                managed(t);  // throws: not ours
            return;          // already gone
        }
        // Settling above already ended the access of anyone left without a
        // grant, which also finishes a revocation that stopped half-way.
        LunRecord* l = t.record->lun(lun);
        if (l == nullptr || !l->grantedTo(initiator))
            return;
        const bool wasChap = t.record->chapInitiators().count(initiator) != 0;
        RevokeInRecord(*l, initiator, store_.holder());
        l->setChap(initiator, false);
        SaveRevocation(store_, *t.record, lun, initiator);
        try {
            settle(t, {initiator});
        } catch (const MarkContradicted&) {
            throw;
        } catch (const Failure& f) {
            throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                        " may keep its access to " + Shown(target) +
                                        " until the next request, which ends it");
        }
        // Its name is unbound by now; its account goes once no CHAP grant of
        // the target needs it.
        if (wasChap && (!t.record || t.record->chapInitiators().count(initiator) == 0))
            releaseChap(t, {initiator});
        log_->info("revoked the grant of " + LunOf(lun, target) + " to " + Shown(initiator));
    });
}

void TgtBackend::remapHost(int lun, const std::string& target, const std::string& source,
                           const std::string& destination) {
    RequireTargetName(target);
    RequireInitiatorName(source);
    RequireInitiatorName(destination);
    proving([&] {
        Underway held = begin({target});
        const config::ChapCredentials chap =
            chapOf(destination, "moving the grant of " + LunOf(lun, target));
        Target t = lookUp(target);
        const ShownTarget& s = managed(t);
        requireOnlyOurs(t,
                        "moving the grant of " + LunOf(lun, target) + " to " + Shown(destination));
        const int tid = s.tid;
        TargetRecord planned = *t.record;
        LunRecord& l =
            ServedLun(planned, lun, s.lun(lun) != nullptr && s.lun(lun)->isData(), "tgt");
        if (!l.grantedTo(source)) {
            if (!l.grantedTo(destination))
                throw Failure(kNotFound, LunOf(lun, target) + " is not granted to " +
                                             Shown(source) +
                                             ", so there is no grant to move; nothing was changed");
            return;  // moved already, by an earlier remap whose caller did not learn of it
        }
        if (source == destination)
            return;
        TargetRecord moved = MovedGrant(planned, lun, source, destination);
        LunRecord& m = *moved.lun(lun);
        m.setChap(source, false);
        SetChap(moved, destination, chap.enabled());
        const bool sourceLeaves = moved.initiators().count(source) == 0;
        const bool sourceChap = planned.chapInitiators().count(source) != 0;
        requireChapFits(moved, destination, chap,
                        "moving the grant of " + LunOf(lun, target) + " to " + Shown(destination));
        std::set<std::string> acl = Admitted(s, moved);
        if (sourceLeaves)
            acl.erase(source);
        if (std::string why = UngrantedReach(Exposure(s, moved), acl); !why.empty())
            throw Failure(kWouldWidenAccess, "moving the grant of " + LunOf(lun, target) + " to " +
                                                 Shown(destination) + ": " + why +
                                                 "; nothing was changed");
        if (ClaimMoveDestination(l, destination, store_.holder())) {
            SetChap(planned, destination, chap.enabled());
            store_.save(planned);
        }
        t.record = planned;
        try {
            setDeviceId(tid, m);
            // The accounts before the name: never a moment the name alone admits.
            if (chap.enabled())
                bindChap(tid, target, chap);
            if (!s.admits(destination))
                tgtadm_.bind(tid, destination);
            if (sourceLeaves)
                endAccess(t, {source});
            store_.save(moved);
            t.record = moved;
            if (sourceLeaves && sourceChap)
                releaseChap(t, {source});
            log_->info("moved the grant of " + LunOf(lun, target) + " (tid " + std::to_string(tid) +
                       ") from " + Shown(source) + " to " + Shown(destination));
        } catch (const Failure& f) {
            // Back to the source alone: the pending grant goes, the source's ACL
            // entry comes back.
            std::string left = "the grant stays with " + Shown(source);
            try {
                TargetRecord undone = MoveUndone(*t.record, lun);
                store_.save(undone);
                t.record = undone;
                relist(t);
                settle(t, {destination});
                if (t.record && t.shown != nullptr && t.record->lun(lun) != nullptr)
                    setDeviceId(t.shown->tid, *t.record->lun(lun));
            } catch (const Failure& g) {
                left +=
                    " once the next request has settled the target (" + std::string(g.what()) + ")";
            }
            throw MoveFailed(f, lun, target, destination, left);
        }
    });
}

}  // namespace scsitarget
}  // namespace ksso
