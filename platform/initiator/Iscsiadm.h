// Runs iscsiadm and reads its exit code.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

struct IscsiadmResult {
    Outcome outcome = Outcome::NotRun;
    int exitCode = -1;
    std::string out;
    std::string err;
};

class Iscsiadm {
public:
    explicit Iscsiadm(std::string program) : program_(std::move(program)) {}

    // args follow the program name; they are never seen by a shell. A
    // database failure (6) is tried once more.
    IscsiadmResult run(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) const;

private:
    std::string program_;
};

}  // namespace initiator
}  // namespace ksso
