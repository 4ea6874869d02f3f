/*
 * Runs a single tgtd through LoopbackTgtd and sends tgtadm commands to its control port. start()
 * settles the ports that restart() and tgtadm() later read back, so it must come first.
 */
#include "PrivateTgtd.h"

#include <unistd.h>

#include <chrono>

#include "../../tools/launch/LoopbackTgtd.h"
#include "os/ProcessRunner.h"

namespace stress {

namespace {

constexpr const char* kTgtd = "/usr/sbin/tgtd";

ksso::launch::LoopbackTgtdOptions Options(const std::string& logFile) {
    ksso::launch::LoopbackTgtdOptions options;
    options.tgtd = kTgtd;
    options.tgtadm = PrivateTgtd::Tgtadm();
    options.logFile = logFile;
    return options;
}

}  // namespace

PrivateTgtd::PrivateTgtd(std::string logFile)
    : logFile_(std::move(logFile)), tgtd_(std::make_unique<ksso::launch::LoopbackTgtd>()) {}

// Defined here because the header only declares LoopbackTgtd, and unique_ptr needs the complete
// type to delete it.
PrivateTgtd::~PrivateTgtd() = default;

bool PrivateTgtd::Available() {
    return ::access(kTgtd, X_OK) == 0 && ::access(Tgtadm(), X_OK) == 0;
}

bool PrivateTgtd::start(std::string& error) {
    return tgtd_->Start(Options(logFile_), error);
}

bool PrivateTgtd::restart(std::string& error) {
    return tgtd_->StartOn(port(), controlPort(), Options(logFile_), error);
}

void PrivateTgtd::kill() {
    tgtd_->Stop();
}

bool PrivateTgtd::tgtadm(const std::vector<std::string>& args, std::string& out) const {
    // The arguments {"--op", "show"} become "tgtadm -C <control port> --lld iscsi --op show".
    std::vector<std::string> argv{Tgtadm(), "-C", std::to_string(controlPort()), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    ksso::os::RunOptions options;
    // Bounds the wait for a tgtd that no longer answers to ten seconds.
    options.timeout = std::chrono::milliseconds(10000);
    ksso::os::RunResult r = ksso::os::RunProcess(argv, options);
    // Replaces out on failure too, with error output after standard output, so the caller can
    // report the reason.
    out = r.out + r.err;
    return r.ok();
}

pid_t PrivateTgtd::pid() const {
    return tgtd_->pid();
}
int PrivateTgtd::port() const {
    return tgtd_->port();
}
int PrivateTgtd::controlPort() const {
    return tgtd_->controlPort();
}
std::string PrivateTgtd::portal() const {
    return tgtd_->portal();
}

}  // namespace stress
