/*
 * Runs iscsiadm under a time limit and an output cap and turns the way it ended into an Outcome.
 * The public run builds the argument list and leaves each execution to runOnce, which also redacts
 * secrets from the log line and the output. Describe puts a result into words, and ListingProblem
 * uses it for listings that cannot be taken as whole.
 */
#include "initiator/Iscsiadm.h"

#include "config/ChapSecrets.h"
#include "os/RunReport.h"

namespace ksso {
namespace initiator {
namespace {

constexpr int kDatabaseFailure = 6;
constexpr int kSessionExists = 15;
constexpr int kNoObjectsFound = 21;
constexpr size_t kOutputCap = 4 * 1024 * 1024;

}  // namespace

IscsiadmResult Iscsiadm::runOnce(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string>& secrets) const {
    os::RunOptions options;
    options.timeout = timeout;
    options.maxOutputBytes = kOutputCap;
    // Stays empty without a log sink. The lambda holds secrets by reference, so it must not be
    // kept beyond this call.
    std::function<void(const std::string&)> report;
    if (log_)
        report = [this, &secrets](const std::string& line) {
            log_(os::LogLevel::Debug, config::RedactSecrets(line, secrets));
        };
    os::RunResult r = os::RunAndReport(argv, options, report);
    IscsiadmResult result;
    result.exitCode = r.exitCode;
    result.signal = r.signal;
    result.truncated = r.truncated;
    result.timeout = timeout;
    result.out = secrets.empty() ? std::move(r.out) : config::RedactSecrets(r.out, secrets);
    result.err = secrets.empty() ? std::move(r.err) : config::RedactSecrets(r.err, secrets);
    result.error = std::move(r.error);
    // The order matters: a program that never started has no exit code to read, and one stopped
    // for running out of time may also carry a signal, which would otherwise make it Failed
    // instead of TimedOut.
    if (!r.started)
        result.outcome = Outcome::NotRun;
    else if (r.timedOut)
        result.outcome = Outcome::TimedOut;
    else if (r.signal != 0)
        result.outcome = Outcome::Failed;
    else
        result.outcome = ReadExitCode(r.exitCode);
    return result;
}

namespace {

// iscsiadm says its cause over several lines ("iscsiadm: can not connect to
// iSCSI daemon (111)!" then what it could not do): all of them, without its
// name in front, one after another.
std::string Said(const std::string& text) {
    // "iscsiadm: a", "iscsiadm: b" and "iscsiadm: a" on three lines come out as "a; b".
    std::string said;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // 10 is the length of "iscsiadm: "; change both together.
        if (line.compare(0, 10, "iscsiadm: ") == 0)
            line.erase(0, 10);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        // Trimming comes first so that lines differing only in outer blanks count as the same. The
        // comparison puts "; " around both texts, so only a whole entry is a repeat: after "login
        // failed", a line "failed" is still added.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        // iscsiadm repeats itself when it retries; once is enough.
        if (("; " + said + "; ").find("; " + line + "; ") == std::string::npos)
            said += (said.empty() ? "" : "; ") + line;
    }
    return said;
}

}  // namespace

std::string Describe(const IscsiadmResult& r) {
    if (r.outcome == Outcome::NotRun)
        return "iscsiadm could not be run (" + Printable(r.error) + ")";
    if (r.outcome == Outcome::TimedOut)
        return "iscsiadm did not finish within " + std::to_string(r.timeout.count()) +
               " ms and was stopped";
    // The signal is tested before the exit code because a killed program has no exit code of its
    // own. A cut output is named next, even if the exit code was 0.
    if (r.signal != 0)
        return "iscsiadm was ended by signal " + std::to_string(r.signal);
    if (r.truncated)
        return "iscsiadm wrote more than the " + std::to_string(kOutputCap / (1024 * 1024)) +
               " MiB that are kept, so its output is incomplete";
    std::string text = "iscsiadm exited with " + std::to_string(r.exitCode);
    const std::string said = Said(r.err);
    if (!said.empty())
        text += " (" + Printable(said, 600) + ")";
    return text;
}

std::string ListingProblem(const IscsiadmResult& r) {
    if (!r.truncated && (r.outcome == Outcome::Ok || r.outcome == Outcome::NothingFound))
        return "";
    return Describe(r);
}

// Codes without a case here, such as 6 and kAuthorisationFailure, all become Failed; they can
// still be told apart by the result's exitCode.
Outcome ReadExitCode(int exitCode) {
    switch (exitCode) {
        case 0:
            return Outcome::Ok;
        case kSessionExists:
            return Outcome::SessionExists;
        case kNoObjectsFound:
            return Outcome::NothingFound;
        default:
            return Outcome::Failed;
    }
}

IscsiadmResult Iscsiadm::run(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout,
                             const std::vector<std::string>& secrets) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program_);
    argv.insert(argv.end(), args.begin(), args.end());
    IscsiadmResult result = runOnce(argv, timeout, secrets);
    // Each try gets the full timeout, so a call can last about twice as long as asked. The second
    // result is returned as it is, even if it is another 6.
    if (result.outcome == Outcome::Failed && result.exitCode == kDatabaseFailure)
        result = runOnce(argv, timeout, secrets);
    return result;
}

}  // namespace initiator
}  // namespace ksso
