/*
 * Wires the kernel-target driver together and gives the engine its picture of a single target,
 * made of the stored record and what configfs shows.
 */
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
LioBackend::LioBackend(Settings settings, std::shared_ptr<const os::PlatformLog> log,
                       std::unique_ptr<ConfigFs> fs, PrepareKernel prepare, ChapSource chap)
    : Engine(std::move(settings), std::move(log), "lio", "lio"),
      fs_(std::move(fs)),
      prepare_(std::move(prepare)),
      chapSource_(chap ? std::move(chap) : ChapSource([] { return config::ChapSecrets::Load(); })) {
    if (std::string problem = LioPortalProblem(settings_.lioPortal); !problem.empty())
        throw Failure(kInvalidRequest,
                      "registry.ini [ScsiTarget] sLioPortal: " + problem + "; correct it");
    if (!fs_) {
        fs_ = std::make_unique<ConfigFs>(settings_.configfsRoot);
        // Set only along with the default ConfigFs: a caller that passes its own `fs` and no
        // `prepare` leaves prepare_ empty.
        if (!prepare_)
            prepare_ = [root = settings_.configfsRoot, log = log_] {
                PrepareKernelTarget(root, *log);
            };
    }
}

// Done here, since fs_ and the other members are already destroyed when the Engine base's
// destructor runs.
LioBackend::~LioBackend() {
    endConnection();
}

LioBackend::Target LioBackend::lookUp(const std::string& name, Need) {
    Target t;
    t.name = name;
    t.record = store_.load(name);
    // Before settle(), which compares the record with the kernel's state; without a record nothing
    // is settled.
    reread(t);
    if (t.record)
        settle(t);
    return t;
}

}  // namespace scsitarget
}  // namespace ksso
