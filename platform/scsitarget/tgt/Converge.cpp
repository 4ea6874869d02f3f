// Bringing tgt in line with a target's record: what dead clients left is
// finished or undone, access nobody holds a grant for is ended, and LUNs and
// targets that are to go are deleted.
#include <algorithm>
#include <thread>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Restore.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/Observed.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

// Rounds of listing and ending sessions after an unbind; an initiator that
// keeps logging in is refused from the unbind on, so only logins already
// under way can still turn up.
constexpr int kRevokeRounds = 8;
// A login that passed tgt's ACL check just before the unbind completes within
// this time on any sane network; the last listing is made after it.
constexpr std::chrono::milliseconds kLoginSettle{30};
constexpr int kBusyRetries = 20;
constexpr std::chrono::milliseconds kBusyPause{50};

bool IsNotFound(const TgtadmError& e) {
    return e.kind() == TgtadmError::Refused && e.code() == kNotFound;
}

std::string Names(const std::set<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + Shown(n);
    return s;
}

}  // namespace

bool TgtBackend::findForeign(Target& t, const TargetRecord& before) {
    // A view from a mark stands for this call's listing (provenInThisCall),
    // which showed nothing there but what the record holds.
    t.foreign = t.fromMark ? std::vector<core::ObservedLun>() : ForeignIn(*t.shown, before);
    if (!t.foreign.empty())
        log_->warning("tgt's target " + Shown(t.name) + at(t) + " serves " +
                      core::DescribeLuns(t.foreign) +
                      ", which this backend did not make (its record does not hold them): they "
                      "are neither changed nor deleted, and no LUN or grant is added to the "
                      "target; remove them with tgtadm to let it be used again");
    return !t.foreign.empty();
}

void TgtBackend::removeWhole(Target& t) {
    const int tid = t.shown->tid;
    deleteTargetFromTgt(*t.shown);
    forgetShown(t.name, tid);
    t.all.erase(t.all.begin() + (t.shown - t.all.data()));
    t.shown = nullptr;
}

// CHAP grants that settling took away: their accounts are released once
// their names are unbound.
void TgtBackend::released(Target& t, const TargetRecord& before) {
    std::set<std::string> chapGone = before.chapInitiators();
    if (t.record)
        for (const std::string& i : t.record->chapInitiators())
            chapGone.erase(i);
    releaseChap(t, chapGone);
}

void TgtBackend::converge(Target& t, const TargetRecord& before, TargetRecord& settled,
                          const std::set<std::string>& withdrawn) {
    std::vector<int> going;
    for (const ShownLun* l : t.shown->dataLuns())
        if (settled.lun(l->number) == nullptr)
            going.push_back(l->number);
    if (!t.foreign.empty()) {
        const std::vector<int> own = OwnIn(*t.shown, before);
        going.erase(std::remove_if(
                        going.begin(), going.end(),
                        [&](int n) { return std::find(own.begin(), own.end(), n) == own.end(); }),
                    going.end());
    }
    const std::string where = Shown(t.name) + at(t);
    // A CHAP grant admits its name only with its account bound; tgt's full
    // listing shows whether it still is (a quick look does not).
    if (t.shown->accountsShown)
        keepChapBound(t, settled);
    // Access nobody holds a grant for: left by a request that died after its
    // bind, or bound by hand. While the target serves a LUN of ours, that
    // access reaches our data, whoever else's LUN stands beside it.
    // In a target that also serves what is not ours, such access reaches our
    // data only while a LUN of ours is left; after that, only the access of
    // our own grants is ours to end.
    const bool servesOurs = t.foreign.empty() || !OwnIn(*t.shown, before).empty();
    std::set<std::string> ours = before.initiatorsWithPending();
    ours.insert(withdrawn.begin(), withdrawn.end());
    const std::set<std::string> justified = settled.initiatorsWithPending();
    std::set<std::string> unjustified;
    const auto unjustifiedIf = [&](const std::string& initiator) {
        if (justified.count(initiator) == 0 && (servesOurs || ours.count(initiator) != 0))
            unjustified.insert(initiator);
    };
    for (const std::string& entry : t.shown->acl)
        unjustifiedIf(entry);
    for (const ShownNexus& n : t.shown->nexuses)
        unjustifiedIf(n.initiator);
    if (!unjustified.empty()) {
        std::set<std::string> ungranted;
        std::set<std::string> ended;
        for (const std::string& i : unjustified)
            (withdrawn.count(i) != 0 ? ended : ungranted).insert(i);
        if (!ended.empty())
            log_->info("ending the access of " + Names(ended) + " to " + where +
                       ": its grant was withdrawn");
        if (!ungranted.empty())
            log_->info("ending the access of " + Names(ungranted) + " to " + where +
                       ": no grant justifies it (left by a request that is gone, or bound by "
                       "hand)");
        endAccess(t, unjustified);
    }
    if (t.shown == nullptr)
        return;  // deleted from tgt meanwhile, by hand: nothing left to reach
    std::sort(going.rbegin(), going.rend());
    for (int lun : going) {
        const LunRecord* was = before.lun(lun);
        log_->info("deleting LUN " + std::to_string(lun) + " of " + where + " from tgt: " +
                   (was != nullptr ? WhyLunGoes(*was) : "its record does not hold it"));
        deleteLunFromTgt(t.shown->tid, lun);
        forgetShown(t.name, t.shown->tid, lun);
        std::vector<ShownLun>& luns = t.all[t.shown - t.all.data()].luns;
        luns.erase(std::remove_if(luns.begin(), luns.end(),
                                  [&](const ShownLun& l) { return l.number == lun; }),
                   luns.end());
    }
    // Only in a target holding nothing but ours: a LUN added beside what is
    // not ours would be reached by its access.
    if (t.foreign.empty())
        makeLostLunsAgain(t, settled);
    // A grant in effect whose ACL entry is missing: a remap that was rolled
    // back after its source had been unbound, or a LUN just made again.
    const std::set<std::string> withChap = settled.chapInitiators();
    for (const std::string& initiator : settled.initiators())
        if (!t.shown->admits(initiator)) {
            // Admitted there, it would reach what is not ours as well.
            if (!t.foreign.empty()) {
                log_->error("not admitting " + Shown(initiator) + " to " + where +
                            " again: the target serves LUNs this backend did not make");
                continue;
            }
            // A grant made with CHAP gets its accounts first, or stays out.
            if (withChap.count(initiator) != 0) {
                const config::ChapCredentials chap = chapFor(initiator);
                if (!chap.enabled()) {
                    log_->error("not admitting " + Shown(initiator) + " to " + where +
                                " again: its grant was made with CHAP, and chap.ini gives it no "
                                "account now; give it one, or unmap it and map it again");
                    continue;
                }
                bindChap(t.shown->tid, t.name, chap);
            }
            log_->info("admitting " + Shown(initiator) + " to " + where +
                       " again: it holds a grant there, but its ACL entry was missing");
            tgtadm_.bind(t.shown->tid, initiator);
        }
}

void TgtBackend::makeLostLunsAgain(Target& t, const TargetRecord& settled) {
    const std::string where = Shown(t.name) + " (tid " + std::to_string(t.shown->tid) + ")";
    // Made but never given its serial: the request that is setting it up
    // gives it (a LUN still pending), else nobody will.
    for (ShownLun& shown : t.all[t.shown - t.all.data()].luns) {
        const LunRecord* l = settled.lun(shown.number);
        if (!shown.isData() || l == nullptr || l->state == LunState::Pending ||
            shown.serial != TgtDefaultSerial(t.shown->tid, shown.number) ||
            !SamePath(l->path, shown.path))
            continue;
        log_->warning("giving LUN " + std::to_string(l->number) + " of " + where + " its serial " +
                      Shown(l->serial) +
                      ": tgt serves it with its default serial (a service start stopped between "
                      "making it and setting its serial?)");
        tgtadm_.setLunSerial(t.shown->tid, l->number, l->serial);
        setDeviceId(t.shown->tid, *l);
        shown.serial = l->serial;
    }
    const auto missing = [&](int n) { return t.shown->lun(n) == nullptr; };
    const auto tgtProblem = [](const LunRecord& l) {
        return ConfValueProblem("backing path", l.path);
    };
    for (const LostLun& lost : LostLuns(settled, missing, tgtProblem)) {
        const LunRecord& l = *lost.lun;
        if (!lost.problem.empty()) {
            log_->warning("LUN " + std::to_string(l.number) + " of " + where +
                          " is recorded as granted but missing from tgt's target, and cannot be "
                          "made again: " +
                          lost.problem);
            continue;
        }
        log_->warning("making LUN " + std::to_string(l.number) + " of " + where +
                      " again: it is recorded as granted, but tgt's target lacks it (a service "
                      "start stopped while restoring it, or removed by hand?)");
        tgtadm_.newLun(t.shown->tid, l.number, l.path);
        tgtadm_.setLunSerial(t.shown->tid, l.number, l.serial);
        setDeviceId(t.shown->tid, l);
        t.all[t.shown - t.all.data()].luns.push_back({l.number, "disk", l.serial, l.path});
    }
}

// Our grants end before our LUNs go; the access of others then reaches only
// what is theirs, and stays.
void TgtBackend::leaveOurs(Target& t, const TargetRecord& before, const std::set<std::string>&) {
    const std::string where = Shown(t.name) + at(t);
    endAccess(t, before.initiatorsWithPending());
    std::vector<int> own = OwnIn(*t.shown, before);
    std::sort(own.rbegin(), own.rend());
    for (int lun : own) {
        log_->info("deleting LUN " + std::to_string(lun) + " of " + where + " from tgt");
        deleteLunFromTgt(t.shown->tid, lun);
        forgetShown(t.name, t.shown->tid, lun);
    }
}

void TgtBackend::endAccess(Target& t, const std::set<std::string>& initiators) {
    if (t.shown == nullptr)
        return;
    revokeOnce(*t.shown, t.name, initiators, &t);
    // The request's view follows the unbind: what it checks next (whether a
    // grant widens access) judges the ACL tgt holds now. Sessions stay in
    // the view: a login under way may still complete (finishRevocations).
    ShownTarget& view = t.all[t.shown - t.all.data()];
    view.acl.erase(std::remove_if(view.acl.begin(), view.acl.end(),
                                  [&](const std::string& e) { return initiators.count(e) != 0; }),
                   view.acl.end());
    // A login that passed tgt's ACL check before the unbind may still
    // complete: the session it makes is looked for, and ended, once such a
    // login has had time to finish, before this connection to the service
    // ends (finishRevocations), not in every request.
    revocations_.push_back({t.name, t.shown->tid, initiators, std::chrono::steady_clock::now()});
}

bool TgtBackend::revokeOnce(const ShownTarget& shown, const std::string& name,
                            const std::set<std::string>& initiators, const Target* t) {
    const int tid = shown.tid;
    bool acted = false;
    for (const std::string& initiator : initiators) {
        if (!shown.admits(initiator))
            continue;
        acted = true;
        log_->info("unbinding " + Shown(initiator) + " from " + Shown(name) + " (tid " +
                   std::to_string(tid) + ")");
        try {
            tgtadm_.unbind(tid, initiator);
        } catch (const TgtadmError& e) {
            if (!IsNotFound(e))
                throw;
            // tgt lists address entries (bound with -I) among the names.
            try {
                tgtadm_.unbindAddress(tid, initiator);
            } catch (const TgtadmError& f) {
                if (!IsNotFound(f))
                    throw;
                // Gone meanwhile, after a listing; on a tid known only by
                // its mark, a recorded grant tgt does not have says the
                // tid holds another target.
                if (t != nullptr && t->fromMark)
                    contradicted(*t, "unbinding " + Shown(initiator) +
                                         ", which the record "
                                         "grants, answered: " +
                                         e.what());
            }
        }
    }
    // tgt keeps a session going after an unbind; only ending it stops the I/O.
    for (const ShownNexus& n : shown.nexuses) {
        if (initiators.count(n.initiator) == 0)
            continue;
        acted = true;
        log_->info("ending session " + std::to_string(n.id) + " of " + Shown(n.initiator) + " on " +
                   Shown(name) + " (tid " + std::to_string(tid) + ")");
        for (int c : n.connections) {
            try {
                tgtadm_.dropConnection(tid, n.id, c);
            } catch (const TgtadmError& e) {
                if (!IsNotFound(e))
                    throw;  // else it ended by itself in the meantime
            }
        }
    }
    return acted;
}

void TgtBackend::finishRevocations() {
    for (int round = 0; round < kRevokeRounds && !revocations_.empty(); ++round) {
        auto latest = revocations_.front().lastAction;
        for (const Revocation& r : revocations_)
            latest = std::max(latest, r.lastAction);
        // The listing comes late enough to show what was under way.
        std::this_thread::sleep_until(latest + kLoginSettle);
        std::vector<std::string> targets;
        for (const Revocation& r : revocations_)
            targets.push_back(r.target);
        Underway held = begin(targets);
        const std::vector<ShownTarget> all = listTargets();
        std::vector<Revocation> again;
        for (const Revocation& r : revocations_) {
            const ShownTarget* shown = FindTarget(all, r.target);
            if (shown == nullptr || shown->tid != r.tid)
                continue;  // the target went, and every session with it
            // Granted again since, by a later request: that access stays.
            std::set<std::string> justified;
            if (std::optional<TargetRecord> record = store_.load(r.target))
                justified = record->initiatorsWithPending();
            std::set<std::string> revoked;
            for (const std::string& i : r.initiators)
                if (justified.count(i) == 0)
                    revoked.insert(i);
            if (revokeOnce(*shown, r.target, revoked))
                again.push_back({r.target, r.tid, revoked, std::chrono::steady_clock::now()});
        }
        revocations_ = std::move(again);
    }
    for (const Revocation& r : revocations_)
        log_->error(Names(r.initiators) + " kept logging in to " + Shown(r.target) + " (tid " +
                    std::to_string(r.tid) + ") while its access was being ended (" +
                    std::to_string(kRevokeRounds) +
                    " rounds); it is no longer admitted, but a session may be open: unmap it again "
                    "or end the session with tgtadm --op delete --mode conn");
    revocations_.clear();
}

void TgtBackend::deleteLunFromTgt(int tid, int lun) {
    // Commands in flight finish quickly; tgt refuses the delete until then.
    for (int attempt = 0;; ++attempt) {
        try {
            tgtadm_.deleteLun(tid, lun);
            return;
        } catch (const TgtadmError& e) {
            if (IsNotFound(e))
                return;
            if (e.code() != kBusy || attempt >= kBusyRetries)
                throw;
        }
        std::this_thread::sleep_for(kBusyPause);
    }
}

void TgtBackend::deleteTargetFromTgt(const ShownTarget& shown) {
    // Nobody logged in and nobody admitted: no command can reach a LUN, and
    // tgt's delete takes the LUNs with it.
    if (!shown.nexuses.empty() || !shown.acl.empty()) {
        // Offline first, so no new command reaches a LUN while it goes.
        tgtadm_.setOffline(shown.tid);
        std::vector<int> luns;
        for (const ShownLun* l : shown.dataLuns())
            luns.push_back(l->number);
        std::sort(luns.rbegin(), luns.rend());
        for (int lun : luns)
            deleteLunFromTgt(shown.tid, lun);
    }
    try {
        tgtadm_.deleteTarget(shown.tid);
    } catch (const TgtadmError& e) {
        if (!IsNotFound(e))
            throw;
    }
    // Every session went with the target: no late login is left to look for.
    revocations_.erase(std::remove_if(revocations_.begin(), revocations_.end(),
                                      [&](const Revocation& r) {
                                          return r.target == shown.name && r.tid == shown.tid;
                                      }),
                       revocations_.end());
}

}  // namespace scsitarget
}  // namespace ksso
