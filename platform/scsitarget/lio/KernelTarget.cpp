/*
 * Looks for each kernel module and then for configfs, and runs modprobe or mount only for what is
 * missing. Run() folds the ways a command can go wrong into one text, empty on success, which
 * PrepareKernelTarget() builds into the Failure it throws. The first failure ends the sequence, so
 * the mount is tried only once the modules have been dealt with.
 */
#include "scsitarget/lio/KernelTarget.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <chrono>

#include "os/ProcessRunner.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Programs.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr long kConfigfsMagic = 0x62656570;
// Applies to each command by itself: four modules and one mount can together take about 150 s.
constexpr std::chrono::milliseconds kCommandLimit{30000};
const char* const kModules[] = {"target_core_mod", "target_core_file", "target_core_iblock",
                                "iscsi_target_mod"};

bool Loaded(const std::string& module) {
    struct stat st;
    return ::stat(("/sys/module/" + module).c_str(), &st) == 0;
}

// The mount point can exist with nothing mounted on it, so the type of the filesystem is asked
// for, not just the path.
bool IsConfigfs(const std::string& root) {
    struct statfs fs;
    return ::statfs(root.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kConfigfsMagic;
}

// Empty when it ran and answered 0, else why not.
std::string Run(const std::vector<std::string>& argv) {
    os::RunOptions options;
    options.timeout = kCommandLimit;
    os::RunResult r = os::RunProcess(argv, options);
    // The order matters: an exit code means something only for a process that started and was not
    // stopped at the limit.
    if (!r.started)
        return "it cannot be run: " + r.error;
    if (r.timedOut)
        return "it did not finish within " + std::to_string(kCommandLimit.count() / 1000) + " s";
    if (!r.ok()) {
        const std::string said = OneLine(r.err);
        return "it failed (exit code " + std::to_string(r.exitCode) +
               "): " + (said.empty() ? "no message" : said);
    }
    return std::string();
}

// Falls back to the bare name when the usual path does not pass ProgramProblem().
std::string Modprobe() {
    return ProgramProblem("/sbin/modprobe").empty() ? "/sbin/modprobe" : "modprobe";
}

}  // namespace

void PrepareKernelTarget(const std::string& configfsRoot, const os::PlatformLog& log) {
    if (configfsRoot != kDefaultConfigfsRoot)
        return;
    for (const char* module : kModules) {
        if (Loaded(module))
            continue;
        log.info("service start: loading the kernel module " + std::string(module));
        if (std::string why = Run({Modprobe(), module}); !why.empty())
            throw Failure(kNotFound,
                          "the kernel module " + std::string(module) +
                              " of the kernel's target is not loaded, and modprobe " + module +
                              " did not load it: " + why +
                              "; install the kernel's target modules (the distribution's kernel "
                              "modules package) or load it by hand");
    }
    // Checked after the modules, because target_core_mod depends on configfs, and it is configfs
    // that creates this mount point when it loads.
    if (IsConfigfs(configfsRoot))
        return;
    log.info("service start: mounting configfs at " + configfsRoot);
    if (std::string why = Run({"mount", "-t", "configfs", "none", configfsRoot}); !why.empty())
        throw Failure(kNotFound, "configfs is not mounted at " + Shown(configfsRoot) +
                                     ", and mount -t configfs none " + configfsRoot + ": " + why +
                                     "; mount it by hand");
}

}  // namespace scsitarget
}  // namespace ksso
