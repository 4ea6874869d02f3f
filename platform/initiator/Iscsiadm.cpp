#include "initiator/Iscsiadm.h"

#include "os/ProcessRunner.h"

namespace ksso {
namespace initiator {
namespace {

constexpr int kDatabaseFailure = 6;
constexpr int kSessionExists = 15;
constexpr int kNoObjectsFound = 21;

IscsiadmResult RunOnce(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    os::RunOptions options;
    options.timeout = timeout;
    options.maxOutputBytes = 4 * 1024 * 1024;
    os::RunResult r = os::RunProcess(argv, options);
    IscsiadmResult result;
    result.exitCode = r.exitCode;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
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

}  // namespace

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
                             std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program_);
    argv.insert(argv.end(), args.begin(), args.end());
    IscsiadmResult result = RunOnce(argv, timeout);
    if (result.outcome == Outcome::Failed && result.exitCode == kDatabaseFailure)
        result = RunOnce(argv, timeout);
    return result;
}

}  // namespace initiator
}  // namespace ksso
