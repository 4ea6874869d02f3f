// Runs iscsiadm and reads its exit code.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "initiator/Log.h"

namespace ksso {
namespace initiator {

enum class Outcome {
    Ok,
    SessionExists,  // 15: the session (or a session using the record) exists
    NothingFound,   // 21: no matching session or record
    Failed,         // any other exit code, or killed by a signal
    TimedOut,
    NotRun,  // the program could not be executed
};

Outcome ReadExitCode(int exitCode);

// iscsiadm's exit code when the target refused the login for authorisation.
constexpr int kAuthorisationFailure = 24;

struct IscsiadmResult {
    Outcome outcome = Outcome::NotRun;
    int exitCode = -1;
    int signal = 0;
    bool truncated = false;  // out or err lost bytes past the output cap
    std::chrono::milliseconds timeout{0};
    std::string out;
    std::string err;
    std::string error;  // why it could not be run
};

// What went wrong with a run, in words for a log line: it could not be
// run, ran out of time, was killed, lost output, or its exit code and what
// it wrote to standard error, every line.
std::string Describe(const IscsiadmResult& r);

// Why a listing run did not give the whole listing, or empty when it did:
// exit 0, or 21 (nothing to list). A cut output, a time limit, a signal or
// any other exit code is never taken for an empty or a complete listing.
std::string ListingProblem(const IscsiadmResult& r);

class Iscsiadm {
public:
    // Each run is told to `log` at debug, when it is set.
    explicit Iscsiadm(std::string program, LogSink log = nullptr)
        : program_(std::move(program)), log_(std::move(log)) {}

    // args follow the program name; they are never seen by a shell. A
    // database failure (6) is tried once more. Each of `secrets` is
    // replaced by config::kRedacted in the run's log line and in the
    // result's output, which may quote an argument.
    IscsiadmResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                       const std::vector<std::string>& secrets = {}) const;

private:
    IscsiadmResult runOnce(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& secrets) const;

    std::string program_;
    LogSink log_;
};

}  // namespace initiator
}  // namespace ksso
