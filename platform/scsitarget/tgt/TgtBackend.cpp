#include "scsitarget/tgt/TgtBackend.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <random>

#include "scsitarget/core/LunListing.h"
#include "scsitarget/core/Managed.h"
#include "scsitarget/core/Names.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/Observed.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {
void RequireTargetName(const std::string& name) {
    std::string problem = TargetNameProblem(name);
    if (!problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
}

void RequireInitiatorName(const std::string& name) {
    std::string problem = InitiatorNameProblem(name);
    if (problem.empty())
        problem = ConfValueProblem("initiator name", name);
    if (!problem.empty())
        throw Failure(kInvalidRequest, problem + "; nothing was changed");
}

TgtBackend::TgtBackend(Settings settings, std::shared_ptr<const os::PlatformLog> log)
    : Engine(std::move(settings), std::move(log), "tgt", "tgt"),
      tgtadm_(settings_.tgtadm, settings_.controlPort, settings_.tgtadmTimeout,
              Tgtadm::kListingCapBytes, log_) {}

// What is left is waiting out logins that were under way at a revocation
// and making the records durable. Cancellation is held off meanwhile: a
// destructor cannot let the unwinding through, and this wait is bounded.
TgtBackend::~TgtBackend() {
    int state = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    endConnection();
    ::pthread_setcancelstate(state, nullptr);
}

void TgtBackend::endRequests() {
    if (revocations_.empty())
        return;
    try {
        finishRevocations();
    } catch (const Failure& f) {
        revocations_.clear();
        throw Failure(f.code(),
                      "ending the sessions of revoked initiators failed: " + std::string(f.what()) +
                          "; a login under way at the revocation may have left a "
                          "session: unmap again");
    }
}

TgtBackend::Underway::Underway(TgtBackend& backend, RecordStore::Lock lock)
    : backend_(&backend), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

// Ended well: only what earlier requests left and this one did not settle
// stays marked. Ended by an exception: this request's targets stay as well.
TgtBackend::Underway::~Underway() {
    if (std::uncaught_exceptions() != exceptions_)
        return;
    try {
        backend_->store_.setUnfinished(backend_->unfinished_);
    } catch (const Failure& f) {
        backend_->log_->warning(std::string(f.what()) +
                                "; the next request lists tgt whole to make up for it");
    }
}

TgtBackend::Underway TgtBackend::begin(const std::vector<std::string>& targets) {
    RecordStore::Lock held = store_.lock(kLockWait);
    unfinished_ = store_.unfinished();
    std::vector<std::string> marked = unfinished_;
    marked.insert(marked.end(), targets.begin(), targets.end());
    try {
        store_.setUnfinished(marked);
    } catch (const Failure&) {
        // A full disk, most likely: without their marks, these targets are
        // listed whole by the next request whatever this one leaves.
        for (const std::string& t : targets)
            store_.dropMark(t);
    }
    return Underway(*this, std::move(held));
}

bool TgtBackend::leftUnfinished(const std::string& name) const {
    return std::find_if(unfinished_.begin(), unfinished_.end(), [&](const std::string& u) {
               return u == name || u == "*";
           }) != unfinished_.end();
}

void TgtBackend::settleUnfinished(const std::vector<ShownTarget>& all, const std::string& except) {
    std::vector<std::string> left;
    for (const std::string& name : unfinished_) {
        if (name == "*" || name == except) {
            if (name == "*")
                left.push_back(name);  // only a service start settles everything
            continue;
        }
        Target other;
        other.name = name;
        other.record = store_.load(name);
        other.all = all;
        other.shown = FindTarget(other.all, name);
        if (other.record)
            settle(other);
    }
    unfinished_ = left;
}

// tgt's show of a single tid answers only that target's iSCSI parameters,
// without its name, so only the full listing matches a tid to a name. The
// mark makes one such answer enough: a nop_count no other program sets, on
// a target whose nop_interval of 0 leaves the count unused.
TgtBackend::Target TgtBackend::lookUp(const std::string& name, Need need) {
    Target t;
    t.name = name;
    t.record = store_.load(name);
    if (t.record && !leftUnfinished(name) && quickLook(t, need)) {
        settle(t);
        return t;
    }
    relist(t);
    if (t.record)
        settle(t);
    if (t.record && t.shown != nullptr)
        mark(name, t.shown->tid);
    if (!t.record && t.shown == nullptr)
        store_.setLeftToOthers(name, false);  // gone from tgt as well
    settleUnfinished(t.all, name);
    return t;
}

bool TgtBackend::quickLook(Target& t, Need need) {
    const std::optional<RecordStore::Mark> m = store_.loadMark(t.name);
    if (!m)
        return false;
    std::optional<long long> now;
    try {
        now = tgtadm_.idleNopCount(m->tid);
    } catch (const TgtadmError& e) {
        if (e.kind() == TgtadmError::Refused)
            return false;  // no such tid now
        throw;
    }
    if (!now || *now != m->value)
        return false;
    // The mark says where to look; what this call listed proves it.
    if (!provenInThisCall(t.name, m->tid, *t.record))
        return false;
    ShownTarget s;
    s.tid = m->tid;
    s.name = t.name;
    s.state = "ready";
    for (const LunRecord& l : t.record->luns)
        s.luns.push_back({l.number, "disk", l.serial, l.path});
    const std::set<std::string> admitted = t.record->initiatorsWithPending();
    s.acl.assign(admitted.begin(), admitted.end());
    if (need == Need::Access)
        s.nexuses = tgtadm_.showSessions(m->tid);
    t.all = {s};
    t.shown = &t.all.front();
    t.fromMark = true;
    return true;
}

bool TgtBackend::provenInThisCall(const std::string& name, int tid,
                                  const TargetRecord& record) const {
    if (auto made = createdHere_.find(name); made != createdHere_.end() && made->second == tid)
        return true;
    if (!lastListing_)
        return false;
    const ShownTarget* listed = FindTarget(*lastListing_, name);
    return listed != nullptr && listed->tid == tid && ForeignIn(*listed, record).empty();
}

void TgtBackend::forgetShown(const std::string& name, int tid, int lun) {
    if (!lastListing_)
        return;
    std::vector<ShownTarget>& all = *lastListing_;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->name != name || it->tid != tid)
            continue;
        if (lun < 0)
            all.erase(it);
        else
            it->luns.erase(std::remove_if(it->luns.begin(), it->luns.end(),
                                          [&](const ShownLun& l) { return l.number == lun; }),
                           it->luns.end());
        return;
    }
}

void TgtBackend::contradicted(const Target& t, const std::string& answer) {
    if (!t.fromMark)
        return;
    store_.dropMark(t.name);
    lastListing_.reset();
    createdHere_.erase(t.name);
    throw Contradicted(kIoError, "on tid " + std::to_string(t.shown->tid) + ", where the mark of " +
                                     Shown(t.name) + " is, " + answer);
}

// Carried out again once: the request's targets are then marked unfinished
// (or their marks are gone), so the second try lists tgt whole.
void TgtBackend::proving(const std::function<void()>& request) {
    try {
        request();
        return;
    } catch (const Contradicted& c) {
        log_->warning(std::string(c.what()) +
                      ": the mark does not prove that tid holds our target; the request is "
                      "carried out again from a full listing of tgt");
    }
    request();
}

void TgtBackend::mark(const std::string& name, int tid) {
    try {
        const std::optional<long long> current = tgtadm_.idleNopCount(tid);
        if (!current)
            return;  // tgt uses the count there: this target is listed whole
        const std::optional<RecordStore::Mark> known = store_.loadMark(name);
        if (known && known->tid == tid && known->value == *current)
            return;
        RecordStore::Mark m;
        m.tid = tid;
        do {
            m.value = static_cast<long long>(std::random_device{}() & 0x7fffffff);
        } while (m.value == 0 || m.value == *current);
        tgtadm_.setNopCount(tid, m.value);
        store_.saveMark(name, m);
    } catch (const TgtadmError& e) {
        if (e.kind() != TgtadmError::Refused)
            throw;
        // A tgt that does not take the count: the target is listed whole.
        store_.dropMark(name);
        log_->info("the target " + Shown(name) + " (tid " + std::to_string(tid) +
                   ") is not marked, so every request lists tgt whole for it: " + e.what());
    }
}

void TgtBackend::relist(Target& t) {
    t.all = listTargets();
    t.shown = FindTarget(t.all, t.name);
    t.fromMark = false;
    t.looked = true;
    t.foreign.clear();
}

const ShownTarget& TgtBackend::managed(const Target& t) const {
    RequireManaged(t.name, t.record.has_value(), t.shown != nullptr,
                   {"tgt has a target " + Shown(t.name) + " (tid " +
                        (t.shown != nullptr ? std::to_string(t.shown->tid) : std::string()) + ")",
                    "tgt does not have it (was tgtd restarted? the service start restores it)"});
    return *t.shown;
}

std::optional<int> TgtBackend::createTarget(const std::string& name, std::vector<ShownTarget>& all,
                                            bool listed) {
    constexpr int kTidWrap = 1 << 20;
    // After a service start that did not end well, nothing is acted on
    // before a listing has worked, not even a first guess.
    if (!listed && !started_ && !lastListing_) {
        all = listTargets();
        if (FindTarget(all, name) != nullptr)
            return std::nullopt;
        listed = true;
    }
    int tid = listed ? FreeTid(all) : store_.tidHint() % kTidWrap + 1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            tgtadm_.newTarget(tid, name);
            createdHere_[name] = tid;
            store_.setTidHint(tid);
            mark(name, tid);
            return tid;
        } catch (const TgtadmError& e) {
            if (!(e.kind() == TgtadmError::Refused && e.says("already exists")))
                throw;
        }
        // The tid or the name is taken: only a fresh listing tells which.
        all = listTargets();
        if (FindTarget(all, name) != nullptr)
            return std::nullopt;
        tid = FreeTid(all);
    }
    throw Failure(kBusy, "other processes kept taking the free tids; the target " + Shown(name) +
                             " was not created");
}

void TgtBackend::setDeviceId(int tid, const LunRecord& lun) {
    tgtadm_.setLunId(tid, lun.number, DeviceId(lun));
}

std::vector<ShownTarget> TgtBackend::listTargets() {
    std::vector<ShownTarget> all = tgtadm_.showTargets();
    // The address entry of tgt's own configuration files admits nobody.
    for (ShownTarget& t : all)
        t.acl.erase(std::remove(t.acl.begin(), t.acl.end(), kNoAddress), t.acl.end());
    lastListing_ = all;
    createdHere_.clear();  // the listing shows them
    return all;
}

}  // namespace scsitarget
}  // namespace ksso
