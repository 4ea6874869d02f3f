// Granting, revoking and moving a LUN's grant.
#pragma once

#include <algorithm>
#include <set>

#include "config/ChapSecrets.h"
#include "scsitarget/core/Engine.h"
#include "scsitarget/core/GrantRecord.h"

namespace ksso {
namespace scsitarget {

template <class Driver>
void Engine<Driver>::mapHost(int lun, const std::string& target, const std::string& initiator) {
    driver().requireTargetName(target);
    driver().requireInitiatorName(initiator);
    const std::string doing = "granting " + LunOf(lun, target) + " to " + Shown(initiator);
    driver().carryOut(target, [&] {
        const config::ChapCredentials chap = driver().chapOf(initiator, doing);
        typename Driver::Target t = driver().lookUp(target, Need::Adding);
        requireManaged(t);
        requireOnlyOurs(t, doing);
        TargetRecord planned = *t.record;
        LunRecord& l = ServedLun(planned, lun, driver().servesData(t, lun), Driver::kService);
        const bool recorded = l.grantedTo(initiator) || heldByUs(target, l, initiator);
        const bool wasChap = planned.chapInitiators().count(initiator) != 0;
        if (recorded && driver().grantInEffect(t, l, initiator, chap))
            return;
        driver().requireChapFits(t, planned, initiator, chap, std::string(), doing);
        const std::string holderBefore = l.holder;
        if (!recorded) {
            // Written before the service is changed, as this client's until
            // the connection's requests end: killed before that (its map
            // never answered), the next request withdraws the grant. A LUN
            // another live request is still setting up stays in its hands: the
            // grant is withdrawn once both are gone unless this one ended well.
            l.pendingGrants.push_back(initiator);
            if (l.holder.empty() || !alive(l.holder))
                l.holder = store_.holder();
        }
        driver().planGrant(planned, initiator, chap);
        if constexpr (!Driver::kMasksPerLun)
            driver().requireNoWiderAccess(t, planned, doing, std::string());
        if (FormatRecord(planned) != FormatRecord(*t.record)) {
            store_.save(planned);
            t.record = planned;
        }
        if (!recorded)
            held_[target][l.serial].insert(initiator);
        try {
            driver().grant(t, *t.record->lun(lun), initiator, chap);
            log_->info("granted " + LunOf(lun, target) + driver().at(t) + " to " +
                       Shown(initiator) +
                       (chap.enabled() ? " with CHAP (" + chap.origin + ")" : ""));
        } catch (const Contradicted&) {
            throw;  // carried out again from a full look, the grant still held
        } catch (const Failure& f) {
            if (recorded)
                throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                            " keeps its recorded grant, which the next request "
                                            "makes again in " +
                                            Driver::kService);
            try {
                TargetRecord undone = *t.record;
                LunRecord& u = *undone.lun(lun);
                EraseName(u.pendingGrants, initiator);
                if (u.pendingGrants.empty())
                    u.holder = holderBefore;
                u.setChap(initiator, false);
                held_[target][u.serial].erase(initiator);
                store_.save(undone);
                t.record = undone;
                driver().relook(t);
                driver().settle(t, {initiator});  // the record lacks the grant now: this ends it
            } catch (const Failure&) {
                throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                            " may be left with access to " + LunOf(lun, target) +
                                            " until the next request, which withdraws it");
            }
            throw Failure(f.code(), std::string(f.what()) + "; the grant was withdrawn again");
        }
        driver().granted(t, initiator, wasChap, chap);
    });
}

template <class Driver>
void Engine<Driver>::unmapHost(int lun, const std::string& target, const std::string& initiator) {
    driver().requireTargetName(target);
    driver().requireInitiatorName(initiator);
    driver().carryOut(target, [&] {
        typename Driver::Target t = driver().lookUp(target, Need::Access);
        if (!t.record) {
            // Left to what is not ours: nothing of ours is there, unless that
            // initiator is admitted there by someone else, not ours to end.
            if (driver().inService(t) &&
                (driver().reaches(t, initiator) || !store_.leftToOthers(target)))
                requireManaged(t);  // throws: not ours
            return;                 // already gone
        }
        // Settling above already ended the access of anyone left without a
        // grant, which also finishes a revocation that stopped half-way.
        LunRecord* l = t.record->lun(lun);
        if (l == nullptr || (!l->grantedTo(initiator) && !heldByUs(target, *l, initiator)))
            return;
        const bool wasChap = t.record->chapInitiators().count(initiator) != 0;
        RevokeInRecord(*l, initiator, store_.holder());
        l->setChap(initiator, false);
        if (auto h = held_.find(target); h != held_.end())
            h->second[l->serial].erase(initiator);
        SaveRevocation(store_, *t.record, lun, initiator);
        try {
            driver().settle(t, {initiator});
        } catch (const Contradicted&) {
            throw;
        } catch (const Failure& f) {
            throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                        " may keep its access to " + LunOf(lun, target) +
                                        " until the next request, which ends it");
        }
        driver().revoked(t, initiator, wasChap);
        log_->info("revoked the grant of " + LunOf(lun, target) + " to " + Shown(initiator));
    });
}

template <class Driver>
void Engine<Driver>::remapHost(int lun, const std::string& target, const std::string& source,
                               const std::string& destination) {
    driver().requireTargetName(target);
    driver().requireInitiatorName(source);
    driver().requireInitiatorName(destination);
    const std::string doing =
        "moving the grant of " + LunOf(lun, target) + " to " + Shown(destination);
    driver().carryOut(target, [&] {
        const config::ChapCredentials chap =
            driver().chapOf(destination, "moving the grant of " + LunOf(lun, target));
        typename Driver::Target t = driver().lookUp(target, Need::Access);
        requireManaged(t);
        requireOnlyOurs(t, doing);
        TargetRecord planned = *t.record;
        LunRecord& l = ServedLun(planned, lun, driver().servesData(t, lun), Driver::kService);
        // A grant this connection's map made and has not answered yet moves
        // as it is: still this connection's, final when its requests end.
        const bool heldSource = !l.grantedTo(source) && heldByUs(target, l, source);
        if (!l.grantedTo(source) && !heldSource) {
            if (!l.grantedTo(destination) && !heldByUs(target, l, destination))
                throw Failure(kNotFound, LunOf(lun, target) + " is not granted to " +
                                             Shown(source) +
                                             ", so there is no grant to move; nothing was changed");
            return;  // moved already, by an earlier remap whose caller did not learn of it
        }
        if (source == destination)
            return;
        // A grant still being made (by this connection's map, or another's)
        // is the map's until its requests end.
        if (!heldSource && ((!l.holder.empty() && l.holder != store_.holder() && alive(l.holder)) ||
                            !l.pendingGrants.empty()))
            throw Failure(kBusy, LunOf(lun, target) +
                                     " is being set up or granted by a request that has not "
                                     "ended; nothing was changed; repeat when it has ended");
        const TargetRecord before = planned;
        TargetRecord moved = heldSource ? HeldGrantMoved(planned, lun, source, destination)
                                        : MovedGrant(planned, lun, source, destination);
        moved.lun(lun)->setChap(source, false);
        driver().planGrant(moved, destination, chap);
        // The source left without a grant in the target loses its access
        // there with the move.
        const std::string leaving =
            moved.initiatorsWithPending().count(source) == 0 ? source : std::string();
        const bool sourceChap = planned.chapInitiators().count(source) != 0;
        driver().requireChapFits(t, moved, destination, chap, leaving, doing);
        if constexpr (!Driver::kMasksPerLun)
            driver().requireNoWiderAccess(t, moved, doing, leaving);
        if (ClaimMoveDestination(l, destination, store_.holder())) {
            driver().planGrant(planned, destination, chap);
            store_.save(planned);
        }
        t.record = planned;
        try {
            driver().move(t, *moved.lun(lun), source, destination, chap, leaving);
            store_.save(moved);
            t.record = moved;
            if (heldSource) {
                held_[target][l.serial].erase(source);
                held_[target][l.serial].insert(destination);
            }
            if (!leaving.empty())
                driver().revoked(t, source, sourceChap);
            log_->info("moved the grant of " + LunOf(lun, target) + driver().at(t) + " from " +
                       Shown(source) + " to " + Shown(destination));
        } catch (const Failure& f) {
            // Back to the source alone: the pending grant goes, the source's
            // access comes back.
            std::string left = "the grant stays with " + Shown(source);
            try {
                TargetRecord undone = heldSource ? before : MoveUndone(*t.record, lun);
                store_.save(undone);
                t.record = undone;
                driver().relook(t);
                driver().settle(t, {destination});
                driver().moveUndone(t, lun);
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
