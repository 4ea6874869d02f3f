/*
 * Holds the frame that the changing requests run in, while the changes to configfs themselves are
 * made elsewhere in the class. A request takes the state lock, then calls lookUp, which pairs the
 * stored record with what configfs shows and settles the two, and then managed, where it needs
 * both to exist. Listing goes by the record alone and takes no lock. Saved records are made
 * durable by finish, which the destructor runs as well.
 */
#include "scsitarget/lio/LioBackend.h"

#include <exception>

#include "scsitarget/Failure.h"
#include "scsitarget/LunListing.h"
#include "scsitarget/Settle.h"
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
    // A caller that passes its own `fs` but no `prepare` leaves prepare_ empty; the default is set
    // only for the tree opened here.
    if (!fs_) {
        fs_ = std::make_unique<ConfigFs>(settings_.configfsRoot);
        if (!prepare_)
            prepare_ = [root = settings_.configfsRoot, log = log_] {
                PrepareKernelTarget(root, *log);
            };
    }
}

LioBackend::~LioBackend() {
    try {
        // An exception leaving a destructor would end the process, so a failure is logged instead.
        finish();
    } catch (const std::exception& e) {
        log_->error(std::string("ending the requests of this connection failed: ") + e.what());
    }
}

void LioBackend::finish() {
    // Problems that commit returns are only logged, so the caller of finish does not learn of
    // them.
    for (const std::string& problem : store_.commit(kLockWait))
        log_->warning(problem);
}

RecordStore::Lock LioBackend::lock() {
    // chap.ini is read afresh by each request: an edit applies to the next.
    chap_.reset();
    return store_.lock(kLockWait);
}

// Call with the lock held: settle may write the record and change configfs. It may also delete the
// target and reset t.record, so callers must check the result, even for a name that had a record.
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
    if (!t.record && !t.seen.exists)
        throw Failure(kNotFound, "the target " + Shown(t.name) + " does not exist");
    if (!t.record)
        throw Failure(kNotManaged, "the kernel's target has a target " + Shown(t.name) +
                                       " that this backend keeps no record of; it is left alone");
    if (!t.seen.exists)
        throw Failure(kNotFound, "the target " + Shown(t.name) +
                                     " is recorded but the kernel's target does not have it (was "
                                     "the machine restarted or a module reloaded? the service "
                                     "start restores it)");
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
    // The settled copy is neither saved nor compared with configfs, so a recorded LUN is listed
    // even if the kernel lacks it.
    SettledRecord s = Settle(*record, [&](const std::string& token) { return alive(token); });
    return s.targetStays ? ListingLines(s.record) : std::vector<std::string>();
}

}  // namespace scsitarget
}  // namespace ksso
