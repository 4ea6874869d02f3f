// Adding and deleting targets.
#include <algorithm>
#include <thread>

#include "scsitarget/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

bool Untouched(const ShownTarget& t) {
    return t.dataLuns().empty() && t.acl.empty() && t.nexuses.empty();
}

std::string Numbers(const std::vector<int>& luns) {
    std::string s;
    for (int n : luns)
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    return s;
}

// The LUNs someone still holds a grant for, as "LUN 2 granted to 'B'"; empty
// when there are none. `shown`: tgt's view, where only the LUNs tgt serves
// count; nullptr while tgt lacks the target, where every recorded LUN counts,
// since the service start brings it back.
std::string GrantedLuns(const TargetRecord& record, const ShownTarget* shown) {
    std::string held;
    for (const LunRecord& l : record.luns) {
        if (l.grants.empty())
            continue;
        if (shown != nullptr &&
            (shown->lun(l.number) == nullptr || !shown->lun(l.number)->isData()))
            continue;
        std::string to;
        for (const std::string& g : l.grants)
            to += (to.empty() ? "" : ", ") + Shown(g);
        held +=
            (held.empty() ? "" : "; ") + ("LUN " + std::to_string(l.number) + " granted to " + to);
    }
    return held;
}

}  // namespace

void TgtBackend::addTarget(const std::string& name, const std::string& alias) {
    RequireTargetName(name);
    if (!alias.empty())
        throw Failure(kInvalidRequest, "a target alias (" + Shown(alias) +
                                           ") cannot be set on this service; nothing was changed");
    RecordStore::Lock held = lock();
    std::optional<TargetRecord> record = store_.load(name);
    if (record && !record->luns.empty())
        throw Failure(kExists, "the target " + Shown(name) + " already exists, with " +
                                   std::to_string(record->luns.size()) +
                                   " LUN(s); nothing was changed");
    std::vector<ShownTarget> all;
    bool shown = false;
    if (record) {
        // Recorded and empty: a retry after a map that stopped before its LUN.
        all = tgtadm_.showTargets();
        shown = true;
        if (FindTarget(all, name) == nullptr && createTarget(name, all, true))
            return;
    } else if (std::optional<int> tid = createTarget(name, all, shown)) {
        try {
            store_.save(TargetRecord{name, {}});
        } catch (const Failure& f) {
            try {
                tgtadm_.deleteTarget(*tid);
            } catch (const Failure&) {
                throw Failure(f.code(), std::string(f.what()) + "; the new target " + Shown(name) +
                                            " is left in tgt without a record");
            }
            throw Failure(f.code(), std::string(f.what()) + "; the new target was removed again");
        }
        return;
    }
    // tgt has a target of that name already.
    const ShownTarget* t = FindTarget(all, name);
    if (t == nullptr)
        throw Failure(kIoError, "tgt answered that " + Shown(name) +
                                    " already exists but does not list it; nothing was changed");
    if (!Untouched(*t))
        throw Failure(kExists, "tgt already has the target " + Shown(name) + " (tid " +
                                   std::to_string(t->tid) +
                                   ") with LUNs, ACL entries or sessions: this target already "
                                   "exists; nothing was changed");
    // Empty and unreachable: what an earlier add left when it stopped
    // before its record was written. Taking it over exposes nothing.
    if (!record)
        store_.save(TargetRecord{name, {}});
}

void TgtBackend::deleteTarget(const std::string& name) {
    RequireTargetName(name);
    RecordStore::Lock held = lock();
    Target t = lookUp(name);
    // A hardware snapshot's target is shared by every mount host that mapped
    // the device, and each one's unmap ends with this request: only the last
    // one may take the target, the others' LUNs must stay.
    if (t.shown == nullptr) {
        if (!t.record)
            return;  // already gone
        if (std::string granted = GrantedLuns(*t.record, nullptr); !granted.empty())
            throw Failure(kBusy, "tgt does not have the target " + Shown(name) +
                                     " now (was tgtd restarted?), but its record still holds " +
                                     granted +
                                     ", which the service start brings back; the record was "
                                     "left in place");
        store_.remove(name);
        return;
    }
    const ShownTarget& s = managed(t, name);
    if (std::string granted = GrantedLuns(*t.record, &s); !granted.empty())
        throw Failure(kBusy, "the target " + Shown(name) + " still holds " + granted +
                                 "; the target was left in place");
    // Nobody logged in and nobody admitted: no command can reach a LUN, and
    // tgt's delete takes the LUNs (leftovers of a map that failed) with it.
    if (s.nexuses.empty() && s.acl.empty()) {
        try {
            tgtadm_.deleteTarget(s.tid);
        } catch (const Failure& f) {
            throw Failure(f.code(),
                          std::string(f.what()) + "; the target " + Shown(name) + " is left");
        }
        store_.remove(name);
        return;
    }
    std::vector<int> luns;
    for (const ShownLun* l : s.dataLuns())
        luns.push_back(l->number);
    std::sort(luns.rbegin(), luns.rend());
    // Offline first, so no new command reaches a LUN while it goes.
    if (!luns.empty() || !s.nexuses.empty())
        tgtadm_.setOffline(s.tid);
    TargetRecord left = *t.record;
    for (size_t i = 0; i < luns.size(); ++i) {
        // Commands in flight when the target went offline finish quickly.
        for (int attempt = 0;; ++attempt) {
            try {
                tgtadm_.deleteLun(s.tid, luns[i]);
                break;
            } catch (const TgtadmError& e) {
                if (e.code() == kBusy && attempt < 20) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                store_.save(left);
                throw Failure(e.code(),
                              std::string(e.what()) + "; the target " + Shown(name) +
                                  " is left offline with LUN(s) " +
                                  Numbers(std::vector<int>(luns.begin() + i, luns.end())));
            }
        }
        left.removeLun(luns[i]);
    }
    try {
        tgtadm_.deleteTarget(s.tid);
    } catch (const Failure& f) {
        if (left.luns.size() != t.record->luns.size())
            store_.save(left);
        throw Failure(f.code(), std::string(f.what()) + "; the target " + Shown(name) + " is left" +
                                    (luns.empty() && s.nexuses.empty() ? "" : " offline") +
                                    (luns.empty() ? "" : ", without its LUNs"));
    }
    store_.remove(name);
}

}  // namespace scsitarget
}  // namespace ksso
