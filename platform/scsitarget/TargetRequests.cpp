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
    if (t.shown == nullptr) {
        if (t.record)
            store_.remove(name);
        return;  // already gone
    }
    const ShownTarget& s = managed(t, name);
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
