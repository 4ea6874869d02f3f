#include "scsitarget/TgtBackend.h"

#include <pthread.h>

#include <algorithm>

#include "scsitarget/LunListing.h"
#include "scsitarget/Names.h"
#include "scsitarget/Settle.h"
#include "scsitarget/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

// Long enough for another process to restore many exports.
constexpr std::chrono::milliseconds kLockWait{120000};

}  // namespace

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
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : std::make_shared<const os::PlatformLog>(settings_.log, "tgt")),
      tgtadm_(settings_.tgtadm, settings_.controlPort, settings_.tgtadmTimeout,
              Tgtadm::kListingCapBytes, log_),
      store_(settings_.stateDir) {}

// A revocation answered already; what is left is waiting out logins that
// were under way. Cancellation is held off meanwhile: a destructor cannot
// let the unwinding through, and this wait is bounded.
TgtBackend::~TgtBackend() {
    if (revocations_.empty())
        return;
    int state = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    try {
        finishRevocations();
    } catch (const std::exception& e) {
        log_->error(std::string("ending the sessions of revoked initiators failed: ") + e.what() +
                    "; a login under way at the revocation may have left a session: unmap again");
    } catch (...) {
        log_->error("ending the sessions of revoked initiators failed; unmap again");
    }
    ::pthread_setcancelstate(state, nullptr);
}

RecordStore::Lock TgtBackend::lock() {
    return store_.lock(kLockWait);
}

// The whole listing, although it grows with every target tgt has: tgt's show
// of a single tid answers only that target's iSCSI parameters, without its
// name, so it cannot confirm that a recorded tid still belongs to the name.
TgtBackend::Target TgtBackend::lookUp(const std::string& name) {
    Target t;
    t.name = name;
    t.record = store_.load(name);
    relist(t);
    if (t.record)
        settle(t);
    return t;
}

void TgtBackend::relist(Target& t) {
    t.all = listTargets();
    t.shown = FindTarget(t.all, t.name);
}

const ShownTarget& TgtBackend::managed(const Target& t) const {
    if (!t.record && t.shown == nullptr)
        throw Failure(kNotFound, "the target " + Shown(t.name) + " does not exist");
    if (!t.record)
        throw Failure(kNotManaged, "tgt has a target " + Shown(t.name) + " (tid " +
                                       std::to_string(t.shown->tid) +
                                       ") that this backend keeps no record of; it is left alone");
    if (t.shown == nullptr)
        throw Failure(kNotFound, "the target " + Shown(t.name) +
                                     " is recorded but tgt does not have it (was tgtd restarted? "
                                     "the service start restores it)");
    return *t.shown;
}

std::optional<int> TgtBackend::createTarget(const std::string& name, std::vector<ShownTarget>& all,
                                            bool listed) {
    constexpr int kTidWrap = 1 << 20;
    int tid = listed ? FreeTid(all) : store_.tidHint() % kTidWrap + 1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            tgtadm_.newTarget(tid, name);
            store_.setTidHint(tid);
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
    return all;
}

std::vector<std::string> TgtBackend::listLuns(const std::string& command, const std::string& args) {
    const std::string target = ListingTarget(command, args);
    RequireTargetName(target);
    // No lock and no tgtadm run: a record file is always replaced whole, and
    // what the next request settles is left out already, so that a caller
    // acting on this answer finds the target as listed.
    std::optional<TargetRecord> record = store_.load(target);
    if (!record)
        return {};
    SettledRecord s = Settle(*record, [&](const std::string& token) { return alive(token); });
    return s.targetStays ? ListingLines(s.record) : std::vector<std::string>();
}

}  // namespace scsitarget
}  // namespace ksso
