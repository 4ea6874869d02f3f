// CHAP on the targets we grant. tgtd keeps one global list of accounts (user
// name and password) and binds them per target: with one incoming account
// bound, a target demands CHAP of every initiator that logs in, and it has at
// most one outgoing account, with which it answers the initiator's challenge
// (mutual CHAP). tgt never shows a password, so an account's secret cannot be
// compared with chap.ini's, only made anew.
//
// The rules:
// - An account of the user that is bound to a target we do not manage (no
//   record of ours) is refused: remaking it would change who may log in to
//   a target that is not ours.
// - Otherwise it is (re)made with chap.ini's secret once per connection, so
//   that a secret changed in chap.ini takes effect, and bound again to our
//   targets that had it. While it is gone, a placeholder account with a
//   random secret is bound to those targets, so that none of them admits by
//   name alone for a moment.
// - A target that has one incoming account demands CHAP of all: a grant
//   that would put an initiator with CHAP and one without on one target is
//   refused, and so are two different target accounts for mutual CHAP.
// - The accounts are bound before the initiator's name, so that there is no
//   moment in which the name alone admits it.
// - When the last CHAP grant that needs an account on a target goes, the
//   account is unbound from it, and deleted from tgtd once no target binds it.
#include <algorithm>
#include <random>

#include "scsitarget/core/ChapFit.h"
#include "scsitarget/tgt/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string RandomHex(size_t digits) {
    std::random_device source;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        unsigned int v = source();
        for (int i = 0; i < 8 && out.size() < digits; ++i, v >>= 4)
            out += hex[v & 15];
    }
    return out;
}

constexpr const char* kPlaceholderPrefix = "ksso-hold-";

bool IsPlaceholder(const std::string& user) {
    return user.compare(0, std::string(kPlaceholderPrefix).size(), kPlaceholderPrefix) == 0;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool IsRefusal(const TgtadmError& e, int code) {
    return e.kind() == TgtadmError::Refused && e.code() == code;
}

const Tgtadm::BoundAccounts* BoundTo(const std::vector<Tgtadm::BoundAccounts>& all, int tid) {
    for (const Tgtadm::BoundAccounts& b : all)
        if (b.tid == tid)
            return &b;
    return nullptr;
}

bool BoundAnywhere(const std::vector<Tgtadm::BoundAccounts>& all, const std::string& user) {
    for (const Tgtadm::BoundAccounts& b : all)
        if (b.outgoing == user || Has(b.incoming, user))
            return true;
    return false;
}

}  // namespace

const config::ChapSecrets& TgtBackend::chapSecrets() {
    if (!chap_) {
        try {
            chap_ = config::ChapSecrets::Load();
        } catch (const config::ConfigError& e) {
            throw Failure(kInvalidRequest,
                          std::string("the CHAP accounts cannot be read: ") + e.what());
        }
    }
    return *chap_;
}

config::ChapCredentials TgtBackend::chapFor(const std::string& initiator) {
    return chapSecrets().lookup(initiator);
}

void TgtBackend::requireChapFits(const Target&, const TargetRecord& planned,
                                 const std::string& initiator, const config::ChapCredentials& chap,
                                 const std::string& leaving, const std::string& doing) {
    // The grants' own flags tell what tgt demands of them: the accounts bound.
    const std::set<std::string> withChap = planned.chapInitiators();
    std::vector<ChapOfGrant> others;
    for (const std::string& other : planned.initiatorsWithPending())
        if (other != initiator && other != leaving) {
            const bool flagged = withChap.count(other) != 0;
            others.push_back(
                {other, flagged,
                 flagged && chap.mutual() ? chapFor(other) : config::ChapCredentials()});
        }
    if (std::string why = ChapMisfit(doing, initiator, chap, others, true, kService); !why.empty())
        throw Failure(kInvalidRequest, why);
}

void TgtBackend::makeAccount(const config::ChapAccount& account, const std::string& origin) {
    if (chapMade_.count(account.user) != 0)
        return;
    const std::string user = Shown(account.user);
    // Where the account is bound now: only to targets of ours, else refused.
    std::vector<std::pair<int, bool>> rebind;  // tid, outgoing
    std::vector<int> incoming;
    for (const Tgtadm::BoundAccounts& b : tgtadm_.showBoundAccounts()) {
        const bool in = Has(b.incoming, account.user);
        const bool out = b.outgoing == account.user;
        if (!in && !out)
            continue;
        bool ours = true;
        try {
            ours = store_.load(b.name).has_value();
        } catch (const Failure&) {
            // A damaged record of that name: ours all the same.
        }
        if (!ours)
            throw Failure(kNotManaged,
                          "the CHAP account " + user + " (" + origin +
                              ") is bound to tgt's target " + Shown(b.name) + " (tid " +
                              std::to_string(b.tid) +
                              "), which this backend does not manage; making it with chap.ini's "
                              "secret would change who may log in there, so nothing was changed. "
                              "Give this initiator another user in chap.ini, or unbind the "
                              "account from that target (tgtadm --op unbind --mode account --tid " +
                              std::to_string(b.tid) + " --user " + account.user + ")");
        if (in) {
            rebind.emplace_back(b.tid, false);
            incoming.push_back(b.tid);
        }
        if (out)
            rebind.emplace_back(b.tid, true);
    }
    const std::vector<std::string> users = tgtadm_.showAccounts();
    std::string hold;
    if (Has(users, account.user)) {
        // tgt cannot change a password: the account is deleted, which also
        // unbinds it everywhere, and made again. Meanwhile a placeholder
        // keeps demanding CHAP on the targets it was incoming to.
        if (!incoming.empty()) {
            hold = kPlaceholderPrefix + RandomHex(16);
            tgtadm_.newAccount(hold, RandomHex(32));
            for (int tid : incoming)
                tgtadm_.bindAccount(tid, hold);
        }
        tgtadm_.deleteAccount(account.user);
    }
    try {
        tgtadm_.newAccount(account.user, account.secret);
        for (const auto& [tid, out] : rebind)
            tgtadm_.bindAccount(tid, account.user, out);
    } catch (const Failure& f) {
        if (!hold.empty())
            throw Failure(f.code(), std::string(f.what()) + "; the placeholder account " +
                                        Shown(hold) + " stays bound to the targets that had " +
                                        user +
                                        ", which admit nobody until a later request binds it "
                                        "again");
        throw;
    }
    if (!hold.empty())
        tgtadm_.deleteAccount(hold);
    chapMade_.insert(account.user);
    log_->info("made the CHAP account " + user + " in tgtd with the secret of " + origin +
               (rebind.empty() ? std::string() : ", bound again to the targets that had it"));
}

void TgtBackend::bindChap(int tid, const std::string& target, const config::ChapCredentials& chap) {
    const std::string where = Shown(target) + " (tid " + std::to_string(tid) + ")";
    makeAccount(chap.initiator, chap.origin);
    try {
        tgtadm_.bindAccount(tid, chap.initiator.user);
        log_->info("bound the CHAP account " + Shown(chap.initiator.user) + " to " + where);
    } catch (const TgtadmError& e) {
        if (!IsRefusal(e, kExists))
            throw;  // else bound already
    }
    if (!chap.mutual())
        return;
    makeAccount(chap.target, chap.origin);
    try {
        tgtadm_.bindAccount(tid, chap.target.user, true);
        log_->info("bound the CHAP target account " + Shown(chap.target.user) + " to " + where);
        return;
    } catch (const TgtadmError& e) {
        if (e.kind() != TgtadmError::Refused || !e.says("outgoing account"))
            throw;  // else the target has one: ours already, or another
    }
    const std::vector<Tgtadm::BoundAccounts> all = tgtadm_.showBoundAccounts();
    const Tgtadm::BoundAccounts* now = BoundTo(all, tid);
    if (now == nullptr || now->outgoing == chap.target.user)
        return;
    // Another target account, which no grant of the target needs any more
    // (requireChapFits refused that): replaced.
    tgtadm_.unbindAccount(tid, now->outgoing, true);
    tgtadm_.bindAccount(tid, chap.target.user, true);
    log_->info("bound the CHAP target account " + Shown(chap.target.user) + " to " + where +
               " in place of " + Shown(now->outgoing));
}

// tgt lists a target's incoming accounts in the slots they were bound to. An
// account unbound from the middle leaves an empty slot that tgtd 1.0.85
// cannot list (its next listing of the target ends tgtd), so accounts go from
// the last slot down, and a slot emptied before one that stays is filled at
// once with a placeholder: an account of a random secret that nobody knows.
// Placeholders stay while any account stays, and go with the last.
void TgtBackend::unbindIncoming(int tid, const std::string& where,
                                const std::vector<std::string>& slots,
                                const std::set<std::string>& needed,
                                std::set<std::string>& unbound) {
    const auto stays = [&](const std::string& u) {
        return needed.count(u) != 0 || (!needed.empty() && IsPlaceholder(u));
    };
    size_t lastStaying = 0;  // one past
    for (size_t i = 0; i < slots.size(); ++i)
        if (stays(slots[i]))
            lastStaying = i + 1;
    // Made before anything is unbound, so that no slot stays empty.
    std::vector<std::string> fillers;
    for (size_t i = 0; i < lastStaying; ++i)
        if (!stays(slots[i])) {
            fillers.push_back(std::string(kPlaceholderPrefix) + RandomHex(16));
            tgtadm_.newAccount(fillers.back(), RandomHex(32));
        }
    for (size_t i = slots.size(); i-- > 0;) {
        if (stays(slots[i]))
            continue;
        tgtadm_.unbindAccount(tid, slots[i]);
        log_->info("unbound the CHAP account " + Shown(slots[i]) + " from " + where);
        unbound.insert(slots[i]);
        if (i < lastStaying) {
            tgtadm_.bindAccount(tid, fillers.back());
            fillers.pop_back();
        }
    }
}

// An account unbound or deleted by hand leaves the name of its grant
// admitted alone: the account is bound again, or, when chap.ini gives the
// initiator none now and no other account makes the target demand CHAP, the
// grant goes (as a restore would drop it), which unbinds the name.
void TgtBackend::keepChapBound(const Target& t, TargetRecord& settled) {
    const ShownTarget& shown = *t.shown;
    const std::string where = Shown(t.name) + " (tid " + std::to_string(shown.tid) + ")";
    for (const std::string& initiator : settled.chapInitiators()) {
        if (!shown.admits(initiator))
            continue;  // admitted again below, accounts first
        const config::ChapCredentials chap = chapFor(initiator);
        if (chap.enabled()) {
            if (Has(shown.incomingAccounts, chap.initiator.user) &&
                (!chap.mutual() || shown.outgoingAccount == chap.target.user))
                continue;
            log_->warning("the CHAP account of " + Shown(initiator) + " was not bound to " + where +
                          " (unbound or deleted by hand?); binding it again");
            bindChap(shown.tid, t.name, chap);
            continue;
        }
        if (!shown.incomingAccounts.empty())
            continue;  // the target still demands CHAP of every login
        for (LunRecord& l : settled.luns) {
            l.grants.erase(std::remove(l.grants.begin(), l.grants.end(), initiator),
                           l.grants.end());
            l.setChap(initiator, false);
        }
        log_->error("the grants of " + where + " to " + Shown(initiator) +
                    " were made with CHAP, no account is bound to the target any more, and "
                    "chap.ini gives that initiator none (" +
                    (chap.origin.empty() ? std::string("no section applies") : chap.origin) +
                    "): they were withdrawn; give it an account in chap.ini and map it again");
    }
}

void TgtBackend::releaseChap(const Target& t, const std::set<std::string>& gone) {
    if (gone.empty())
        return;
    const int tid = t.shown != nullptr ? t.shown->tid : 0;
    const std::string where =
        Shown(t.name) + (tid != 0 ? " (tid " + std::to_string(tid) + ")" : std::string());
    try {
        // What the CHAP grants that stay need.
        std::set<std::string> needIn;
        std::string needOut;
        std::set<std::string> remaining;
        if (t.record)
            remaining = t.record->chapInitiators();
        for (const std::string& i : remaining) {
            const config::ChapCredentials c = chapFor(i);
            if (c.enabled())
                needIn.insert(c.initiator.user);
            if (c.mutual())
                needOut = c.target.user;
        }
        // Made by us: the accounts chap.ini gives those that went.
        std::set<std::string> candidates;
        for (const std::string& i : gone) {
            const config::ChapCredentials c = chapFor(i);
            if (c.enabled())
                candidates.insert(c.initiator.user);
            if (c.mutual())
                candidates.insert(c.target.user);
        }
        std::vector<Tgtadm::BoundAccounts> all = tgtadm_.showBoundAccounts();
        Tgtadm::BoundAccounts* bound = nullptr;
        for (Tgtadm::BoundAccounts& b : all)
            if (tid != 0 && b.tid == tid && b.name == t.name)
                bound = &b;
        if (bound != nullptr) {
            // A CHAP grant that stays, whose account chap.ini no longer
            // gives, keeps every incoming account: unbinding the last one
            // would let its name alone in.
            if (needIn.empty() && !remaining.empty()) {
                log_->warning("kept the CHAP accounts bound to " + where +
                              ": its CHAP grants have no account in chap.ini now");
            } else {
                std::set<std::string> unbound;
                unbindIncoming(tid, where, bound->incoming, needIn, unbound);
                for (const std::string& u : unbound) {
                    candidates.insert(u);
                    bound->incoming.erase(
                        std::remove(bound->incoming.begin(), bound->incoming.end(), u),
                        bound->incoming.end());
                }
            }
            if (!bound->outgoing.empty() && bound->outgoing != needOut) {
                tgtadm_.unbindAccount(tid, bound->outgoing, true);
                log_->info("unbound the CHAP target account " + Shown(bound->outgoing) + " from " +
                           where);
                candidates.insert(bound->outgoing);
                bound->outgoing.clear();
            }
        }
        const std::vector<std::string> users = tgtadm_.showAccounts();
        for (const std::string& u : candidates) {
            if (!Has(users, u) || BoundAnywhere(all, u))
                continue;
            tgtadm_.deleteAccount(u);
            chapMade_.erase(u);
            log_->info("deleted the CHAP account " + Shown(u) +
                       " from tgtd: no target binds it any more");
        }
    } catch (const Failure& f) {
        log_->error("the CHAP accounts of " + where + " were not released: " + f.what() +
                    "; they only make the target stricter, and a later revocation releases them");
    }
}

}  // namespace scsitarget
}  // namespace ksso
