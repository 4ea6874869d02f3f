/*
 * Turns the settings into the one backend that serves target requests, checking the choice first.
 * A setting it cannot accept ends in a Failure that names the registry.ini key, so the caller
 * never receives a null pointer.
 */
#include "scsitarget/ServiceBackend.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Programs.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/tgt/TgtBackend.h"

namespace ksso {
namespace scsitarget {

std::unique_ptr<ServiceBackend> MakeBackend(Settings settings,
                                            std::shared_ptr<const os::PlatformLog> log) {
    if (settings.backend == "tgt") {
        // Both accepted values lead to the same backend here.
        if (settings.tgtTransport != "auto" && settings.tgtTransport != "tgtadm")
            throw Failure(kInvalidRequest, "registry.ini [ScsiTarget] sTgtTransport = " +
                                               Shown(settings.tgtTransport) +
                                               " is neither auto nor tgtadm; set one of them");
        // Checked before construction, so an unusable tgtadm is reported here and not by the first
        // request that runs it.
        if (std::string problem = ProgramProblem(settings.tgtadm); !problem.empty())
            throw Failure(kNotFound, "tgtadm cannot be run: " + problem +
                                         " (registry.ini [ScsiTarget] sTgtadm)");
        return std::make_unique<TgtBackend>(std::move(settings), std::move(log));
    }
    if (settings.backend == "lio")
        return std::make_unique<LioBackend>(std::move(settings), std::move(log));
    throw Failure(kInvalidRequest,
                  "registry.ini [ScsiTarget] sBackend = " + Shown(settings.backend) +
                      " names no target backend; set it to tgt or lio");
}

}  // namespace scsitarget
}  // namespace ksso
