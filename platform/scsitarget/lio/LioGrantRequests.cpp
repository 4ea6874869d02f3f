// Granting, revoking and moving a LUN's grant: a LUN mapped into, or
// unmapped from, the initiator's ACL. The kernel masks per LUN, so a grant
// reaches that LUN and nothing else.
#include <algorithm>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/GrantRecord.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {
namespace {

bool Exported(const LioTarget& seen, int lun) {
    auto s = seen.luns.find(lun);
    return s != seen.luns.end() && !s->second.empty();
}

// The source of a move whose ACL goes with it: its CHAP need not fit the
// destination's.
std::string Leaving(const LioTarget& seen, const std::string& source, int lun) {
    auto acl = seen.acls.find(source);
    // With no ACL, or with LUN 3 as its only mapping when 3 is moved, the source counts as
    // leaving. If it also maps LUN 5, the ACL stays for that one, so the empty name is returned
    // and its account must still fit the destination's.
    if (acl == seen.acls.end())
        return source;
    for (const auto& m : acl->second)
        if (m.first != lun)
            return std::string();
    return source;
}

}  // namespace

// Record and memory must agree: the record names this client as holder with the initiator pending,
// and held_ shows that the grant was made through this backend object. Another client's pending
// grant gives false.
bool LioBackend::heldByUs(const std::string& target, const LunRecord& l,
                          const std::string& initiator) const {
    if (l.holder != store_.holder() || std::find(l.pendingGrants.begin(), l.pendingGrants.end(),
                                                 initiator) == l.pendingGrants.end())
        return false;
    auto t = held_.find(target);
    if (t == held_.end())
        return false;
    auto n = t->second.find(l.number);
    return n != t->second.end() && n->second.count(initiator) != 0;
}

// Grants in two stages: the initiator is saved as pending and mapped, and confirmGrants later
// turns that into a grant in effect.
void LioBackend::mapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireLioTargetName(target);
    RequireLioInitiatorName(initiator);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    managed(t);
    requireOnlyOurs(t, "granting " + LunOf(lun, target) + " to " + Shown(initiator));
    TargetRecord planned = *t.record;
    LunRecord& l = ServedLun(planned, lun, Exported(t.seen, lun), "the kernel's target");
    // A grant recorded and mapped needs nothing more; one whose mapping is gone goes on to mapLun
    // with its record left alone.
    const bool recorded = l.grantedTo(initiator) || heldByUs(target, l, initiator);
    if (recorded && t.seen.maps(initiator, lun))
        return;
    // A holder that is no longer alive does not block the request: its claim is replaced below.
    if (!recorded && !l.holder.empty() && l.holder != store_.holder() && alive(l.holder))
        throw Failure(kBusy, LunOf(lun, target) +
                                 " is being set up or its grant moved by another request that is "
                                 "still running; nothing was changed; repeat when it has ended");
    try {
        // Checked before the record is written, so a refusal leaves nothing to undo.
        requireChapFits(target, initiator, std::string());
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; nothing was changed");
    }
    const std::string holderBefore = l.holder;
    if (!recorded) {
        // Written before the mapping, as this client's until the connection's
        // requests end: killed before that (its map never answered), the
        // next request withdraws the grant.
        l.pendingGrants.push_back(initiator);
        l.holder = store_.holder();
        store_.save(planned);
        t.record = planned;
        // Noted only after the save has succeeded, so that held_ names no grant the record failed
        // to take.
        held_[target][lun].insert(initiator);
    }
    try {
        mapLun(target, initiator, lun);
        log_->info("granted " + LunOf(lun, target) + " to " + Shown(initiator));
    } catch (const Failure& f) {
        if (recorded)
            throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                        " keeps its recorded grant, whose mapping the next "
                                        "request makes again");
        try {
            TargetRecord undone = *t.record;
            LunRecord& u = *undone.lun(lun);
            EraseName(u.pendingGrants, initiator);
            // If this was the only pending grant, the LUN gets back the holder it had, perhaps
            // none; while another is pending, the claim must stay.
            if (u.pendingGrants.empty())
                u.holder = holderBefore;
            // Erased before the save: if that throws, the stored record still has the grant
            // pending, but confirmGrants no longer finds it here and cannot make it final.
            held_[target][lun].erase(initiator);
            store_.save(undone);
            t.record = undone;
            // mapLun may have failed halfway, so the target is read again before settle works on
            // it.
            reread(t);
            settle(t, {initiator});  // the record lacks the grant now: this unmaps it
        } catch (const Failure&) {
            throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                        " may be left with access to " + LunOf(lun, target) +
                                        " until this connection has ended and the next request "
                                        "withdraws it");
        }
        throw Failure(f.code(), std::string(f.what()) + "; the grant was withdrawn again");
    }
}

// Under a lock of its own: a grant that is final from here on is one whose
// map will answer (the caller has recorded the LUN it got by then).
void LioBackend::confirmGrants() {
    if (held_.empty())
        return;
    RecordStore::Lock held = lock();
    std::string failed;
    for (const auto& [target, luns] : held_) {
        try {
            // Loaded afresh, since the record may have changed under an earlier lock: a grant no
            // longer pending there, or a LUN with another holder, is passed over instead of being
            // revived.
            std::optional<TargetRecord> r = store_.load(target);
            if (!r)
                continue;
            TargetRecord record = *r;
            for (const auto& [n, initiators] : luns) {
                LunRecord* l = record.lun(n);
                if (l == nullptr || l->holder != store_.holder())
                    continue;
                for (const std::string& i : initiators) {
                    if (std::find(l->pendingGrants.begin(), l->pendingGrants.end(), i) ==
                        l->pendingGrants.end())
                        continue;
                    EraseName(l->pendingGrants, i);
                    if (!l->grantedTo(i))
                        l->grants.push_back(i);
                }
                // In use from now on: neither the LUN nor the target needs
                // this client's claim any more.
                if (l->pendingGrants.empty() && !l->grants.empty()) {
                    l->holder.clear();
                    l->state = LunState::Live;
                }
            }
            // Drops this client and the dead: of one holder that is this client, one that is gone
            // and one still running, just the last is left.
            record.holders.erase(std::remove_if(record.holders.begin(), record.holders.end(),
                                                [&](const std::string& h) {
                                                    return h == store_.holder() || !alive(h);
                                                }),
                                 record.holders.end());
            // Compared in its formatted form, so that an unchanged record is not written again.
            if (FormatRecord(record) != FormatRecord(*r))
                store_.save(record);
        } catch (const Failure& f) {
            // One target's failure is collected, and the remaining targets still get their grants
            // confirmed.
            failed += (failed.empty() ? "" : "; ") + std::string(f.what());
        }
    }
    // Cleared even after a failure: a second call finds nothing to confirm and returns at once.
    held_.clear();
    if (!failed.empty())
        throw Failure(kIoError, "the grants of this connection could not be made final: " + failed +
                                    "; they are withdrawn once this process has ended");
}

void LioBackend::unmapHost(int lun, const std::string& target, const std::string& initiator) {
    RequireLioTargetName(target);
    RequireLioInitiatorName(initiator);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    if (!t.record) {
        if (t.seen.exists)
            managed(t);  // throws: not ours
        return;          // already gone
    }
    LunRecord* l = t.record->lun(lun);
    // Nothing to revoke counts as success, so a caller may repeat the call.
    if (l == nullptr || (!l->grantedTo(initiator) && !heldByUs(target, *l, initiator)))
        return;
    RevokeInRecord(*l, initiator, store_.holder());
    // Forgotten before the record is saved, so that confirmGrants cannot turn a revoked grant into
    // one in effect.
    held_[target][lun].erase(initiator);
    // The record loses the grant before configfs does: stopped in between, the next request finds
    // a mapping no grant justifies and ends it.
    SaveRevocation(store_, *t.record, lun, initiator);
    try {
        settle(t, {initiator});
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; " + Shown(initiator) +
                                    " may keep its access to " + LunOf(lun, target) +
                                    " until the next request, which ends it");
    }
    log_->info("revoked the grant of " + LunOf(lun, target) + " to " + Shown(initiator));
}

void LioBackend::remapHost(int lun, const std::string& target, const std::string& source,
                           const std::string& destination) {
    RequireLioTargetName(target);
    RequireLioInitiatorName(source);
    RequireLioInitiatorName(destination);
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    managed(t);
    requireOnlyOurs(t, "moving the grant of " + LunOf(lun, target) + " to " + Shown(destination));
    TargetRecord planned = *t.record;
    LunRecord& l = ServedLun(planned, lun, Exported(t.seen, lun), "the kernel's target");
    if (!l.grantedTo(source)) {
        if (!l.grantedTo(destination))
            throw Failure(kNotFound, LunOf(lun, target) + " is not granted to " + Shown(source) +
                                         ", so there is no grant to move; nothing was changed");
        return;  // moved already, by an earlier remap whose caller did not learn of it
    }
    // Tested after the grant itself, so a move onto the same initiator succeeds only if that one
    // holds the LUN.
    if (source == destination)
        return;
    // A grant still being made (by this connection's map, or another's) is
    // the map's until its requests end.
    if ((!l.holder.empty() && l.holder != store_.holder() && alive(l.holder)) ||
        !l.pendingGrants.empty())
        throw Failure(kBusy, LunOf(lun, target) +
                                 " is being set up or granted by a request that has not ended; "
                                 "nothing was changed; repeat when it has ended");
    const std::string leaving = Leaving(t.seen, source, lun);
    try {
        requireChapFits(target, destination, leaving);
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; nothing was changed");
    }
    // Worked out before ClaimMoveDestination changes `planned` through `l`, so the final record
    // does not carry the claim.
    TargetRecord moved = MovedGrant(planned, lun, source, destination);
    if (ClaimMoveDestination(l, destination, store_.holder()))
        store_.save(planned);
    t.record = planned;
    try {
        // Destination first, source second, record last: until `moved` is saved, the stored record
        // still grants the LUN to the source, and a failure in any of these steps can be rolled
        // back to it.
        mapLun(target, destination, lun, leaving);
        t.seen.acls[destination][lun] = lun;
        unmapLun(t, source, lun);
        store_.save(moved);
        t.record = moved;
        log_->info("moved the grant of " + LunOf(lun, target) + " from " + Shown(source) + " to " +
                   Shown(destination));
    } catch (const Failure& f) {
        // Back to the source alone: the pending grant goes, the source's
        // mapping comes back.
        std::string left = "the grant stays with " + Shown(source);
        try {
            // t.record still holds the claim here, since it is replaced only once `moved` has been
            // saved.
            TargetRecord undone = MoveUndone(*t.record, lun);
            store_.save(undone);
            t.record = undone;
            reread(t);
            settle(t, {destination});
        } catch (const Failure& g) {
            // A failed undo is added to the message instead of being thrown, so the caller still
            // learns why the move itself failed.
            left += " once the next request has settled the target (" + std::string(g.what()) + ")";
        }
        throw MoveFailed(f, lun, target, destination, left);
    }
}

}  // namespace scsitarget
}  // namespace ksso
