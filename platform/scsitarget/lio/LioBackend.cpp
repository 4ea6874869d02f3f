#include "scsitarget/lio/LioBackend.h"

#include <exception>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/LunListing.h"
#include "scsitarget/core/Managed.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/lio/KernelTarget.h"
#include "scsitarget/lio/LioNames.h"

namespace ksso {
namespace scsitarget {
namespace {

// Long enough for another process to restore many exports.
constexpr std::chrono::milliseconds kLockWait{120000};

}  // namespace

LioBackend::LioBackend(Settings settings, std::shared_ptr<const os::PlatformLog> log,
                       std::unique_ptr<ConfigFs> fs, PrepareKernel prepare, ChapSource chap)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : std::make_shared<const os::PlatformLog>(settings_.log, "lio")),
      fs_(std::move(fs)),
      prepare_(std::move(prepare)),
      chapSource_(chap ? std::move(chap) : ChapSource([] { return config::ChapSecrets::Load(); })),
      store_(settings_.stateDir, "lio") {
    if (std::string problem = LioPortalProblem(settings_.lioPortal); !problem.empty())
        throw Failure(kInvalidRequest,
                      "registry.ini [ScsiTarget] sLioPortal: " + problem + "; correct it");
    if (!fs_) {
        fs_ = std::make_unique<ConfigFs>(settings_.configfsRoot);
        if (!prepare_)
            prepare_ = [root = settings_.configfsRoot, log = log_] {
                PrepareKernelTarget(root, *log);
            };
    }
}

// Grants are made final only by finish: a client that ends without it has
// not answered its maps, and those grants are withdrawn by the next request.
LioBackend::~LioBackend() {
    try {
        if (!held_.empty())
            log_->warning(
                "the connection ended without ending its requests: the grants its "
                "maps made are not final, and the next request withdraws them");
        for (const std::string& problem : store_.commit(kLockWait))
            log_->warning(problem);
    } catch (const std::exception& e) {
        log_->error(std::string("ending the requests of this connection failed: ") + e.what());
    }
}

void LioBackend::finish() {
    std::optional<Failure> unconfirmed;
    try {
        confirmGrants();
    } catch (const Failure& f) {
        unconfirmed = f;
    }
    for (const std::string& problem : store_.commit(kLockWait))
        log_->warning(problem);
    if (unconfirmed)
        throw *unconfirmed;
}

RecordStore::Lock LioBackend::lock() {
    // chap.ini is read afresh by each request: an edit applies to the next.
    chap_.reset();
    return store_.lock(kLockWait);
}

LioBackend::Target LioBackend::lookUp(const std::string& name) {
    Target t;
    t.name = name;
    t.record = store_.load(name);
    reread(t);
    if (t.record)
        settle(t);
    return t;
}

void LioBackend::managed(const Target& t) const {
    RequireManaged(t.name, t.record.has_value(), t.seen.exists,
                   {"the kernel's target has a target " + Shown(t.name),
                    "the kernel's target does not have it (was the machine restarted or a module "
                    "reloaded? the service start restores it)"});
}

std::vector<std::string> LioBackend::listLuns(const std::string& command, const std::string& args) {
    const std::string target = ListingTarget(command, args);
    RequireLioTargetName(target);
    // No lock: a read that meets a rewrite under way fails the record's
    // checksum and takes the durable record, so the answer is one whole
    // version; what the next request settles is left out already.
    std::optional<TargetRecord> record = store_.load(target);
    if (!record)
        return {};
    TargetRecord shown = Listed(*record);
    if (Served(shown, ReadLioTarget(*fs_, target)))
        return ListingLines(shown);
    // A grant listed must be one the kernel serves: what was removed by hand
    // is made again first, or the listing fails.
    RecordStore::Lock held = lock();
    Target t = lookUp(target);
    if (!t.record)
        return {};
    shown = Listed(*t.record);
    if (!Served(shown, t.seen))
        throw Failure(kNotFound,
                      "the kernel's target does not serve every grant recorded for " +
                          Shown(target) +
                          (t.seen.exists ? std::string(" and they could not be made again (the "
                                                       "platform log says why)")
                                         : std::string(" (it does not have the target; the "
                                                       "service start restores it)")) +
                          "; nothing is listed");
    return ListingLines(shown);
}

// The record as listed: settled, with the grants of this connection's maps.
TargetRecord LioBackend::Listed(const TargetRecord& record) const {
    return ListedRecord(
        record, [&](const std::string& token) { return alive(token); },
        [&](const LunRecord& l, const std::string& p) { return heldByUs(record.name, l, p); });
}

bool LioBackend::Served(const TargetRecord& listed, const LioTarget& seen) {
    for (const LunRecord& l : listed.luns) {
        if (l.grants.empty())
            continue;
        auto s = seen.luns.find(l.number);
        if (s == seen.luns.end() || !LinksToObjectOf(s->second, l))
            return false;
        for (const std::string& g : l.grants)
            if (!seen.maps(g, l.number))
                return false;
    }
    return true;
}

}  // namespace scsitarget
}  // namespace ksso
