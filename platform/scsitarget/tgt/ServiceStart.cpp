// Making sure tgtd answers, launching it when it does not.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "os/RunReport.h"
#include "scsitarget/core/Programs.h"
#include "scsitarget/tgt/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string Joined(const std::vector<std::string>& words) {
    std::string s;
    // Words are joined without quoting, so an argument holding a blank reads like two. The result
    // is for messages; the command itself is run from the word list.
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

std::string TgtBackend::startService() {
    // Stays false until the work below is done, so a start that throws leaves the service marked
    // as not started.
    started_ = false;
    Underway held = begin({});
    store_.sweep();
    // What killed clients saved is made durable with this connection's work.
    store_.adoptPending();
    std::vector<ShownTarget> all;
    chooseTransport();
    // The quick path skips restoreMissing and does not renew the stored full listing, so a row of
    // quick starts cannot push back the next full one.
    if (quickStart()) {
        started_ = true;
        return std::string();
    }
    try {
        all = listTargets();
    } catch (const TgtadmError& e) {
        // Only a tgtd that does not answer is launched. Other errors go to the caller, since they
        // do not show that the daemon is down.
        if (e.kind() != TgtadmError::NotAnswering)
            throw;
        if (settings_.tgtdCommand.empty())
            throw Failure(e.code(), std::string(e.what()) +
                                        "; sTgtdCommand is empty, so tgtd is not launched");
        log_->info("service start: " + std::string(e.what()) + "; launching it with sTgtdCommand " +
                   Shown(Joined(settings_.tgtdCommand)));
        all = launchTgtd();
        log_->info("service start: the launched tgtd answers");
        // Chosen again because the first choice was made before this tgtd was running.
        chooseTransport();
    }
    std::string note = restoreMissing(all);
    unfinished_.clear();  // every recorded target was settled
    // Stored only after restoreMissing has returned, because quickStart takes a matching entry to
    // mean that the records were settled. Failing to store it costs the next start some time but
    // does not fail this one.
    try {
        if (std::optional<RecordStore::FullListing> now = tgtdNow())
            store_.setLastFullListing(*now);
    } catch (const Failure& f) {
        log_->debug(std::string("service start: ") + f.what() +
                    "; the next one lists tgt whole as well");
    }
    started_ = true;
    return note;
}

// Once per service start. Finding the daemon's release runs a process, so a
// tgtd found to be the tested release is remembered by its control socket,
// which a restarted tgtd makes anew.
void TgtBackend::chooseTransport() {
    if (settings_.tgtTransport == "tgtadm")
        return;  // chosen in registry.ini
    const std::optional<RecordStore::FullListing> now = tgtdNow();
    const std::optional<RecordStore::FullListing> known = store_.directTgtd();
    std::string how;
    if (now && known && *now == *known) {
        how = tgtadm_.speakDirectly();
    } else {
        how = tgtadm_.chooseTransport();
        try {
            // The identity was read before the release was asked, so a tgtd restarted in between
            // does not match the stored one and is asked itself. Without direct transport an empty
            // value is stored.
            store_.setDirectTgtd(tgtadm_.direct() ? now : std::nullopt);
        } catch (const Failure& f) {
            log_->debug("service start: " + std::string(f.what()) +
                        "; the next one asks tgtd's release again");
        }
    }
    if (tgtadm_.direct())
        log_->debug("service start: " + how);
    else
        log_->info("service start: " + how);
}

std::vector<ShownTarget> TgtBackend::launchTgtd() {
    // The deadline is set before the command runs, so the command's own time counts: with a start
    // wait of 5000 ms and a command that takes 4000 ms, about 1000 ms are left for tgtd to answer.
    const auto deadline = std::chrono::steady_clock::now() + settings_.tgtdStartWait;
    const std::string command = Shown(Joined(settings_.tgtdCommand));
    os::RunOptions options;
    options.timeout = settings_.tgtdStartWait;
    os::RunResult r = os::RunAndReport(settings_.tgtdCommand, options,
                                       [this](const std::string& line) { log_->debug(line); });
    // Not started, timed out and failed are told apart in this order, so that an exit code is
    // reported only for a command that ran and ended by itself.
    if (!r.started)
        throw Failure(kNotFound, "tgtd does not answer, and sTgtdCommand " + command +
                                     " cannot be run: " + r.error);
    if (r.timedOut)
        throw Failure(kTimedOut, "tgtd does not answer, and sTgtdCommand " + command +
                                     " did not return within " +
                                     std::to_string(settings_.tgtdStartWait.count()) +
                                     " ms, so it was killed (it must leave tgtd running in the "
                                     "background)");
    if (!r.ok())
        throw Failure(kServiceDown,
                      "tgtd does not answer, and sTgtdCommand " + command + " failed (exit code " +
                          std::to_string(r.exitCode) +
                          (r.signal != 0 ? ", signal " + std::to_string(r.signal) : std::string()) +
                          "): " + OneLine(r.err));
    // The deadline is looked at only after a failed listing, so tgtd is asked at least once even
    // when the command used up the whole wait. The listing that succeeds is handed back, which
    // spares startService another one.
    for (;;) {
        try {
            return listTargets();
        } catch (const TgtadmError& e) {
            // Only silence is waited out; another error means waiting longer is not the answer,
            // and it ends the loop at once.
            if (e.kind() != TgtadmError::NotAnswering)
                throw;
            if (std::chrono::steady_clock::now() >= deadline)
                throw Failure(kServiceDown, "tgtd was launched with " + command +
                                                " but did not answer within " +
                                                std::to_string(settings_.tgtdStartWait.count()) +
                                                " ms: " + e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace scsitarget
}  // namespace ksso
