// A program the demo starts and watches itself rather than through RunProcess:
// its output is narrated as it comes, and a Ctrl-C must stop it at once, by its
// PID. It is a tied child (tools/launch/TiedChild.h) with stdout and stderr in
// one pipe, within a time limit, and a caught signal (SignalWatch.h) ends the
// watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ksso {
namespace harness {

class WatchedProgram {
public:
    enum class Event { Line, End, TimedOut, Interrupted };

    WatchedProgram() = default;
    ~WatchedProgram() { Stop(); }
    WatchedProgram(const WatchedProgram&) = delete;
    WatchedProgram& operator=(const WatchedProgram&) = delete;

    // argv[0] is a path.
    bool Start(const std::vector<std::string>& argv, std::chrono::seconds limit,
               std::string& error);
    // The next line of output without its line end, or why there is none.
    Event Next(std::string& line);
    // Once the output has ended: reaps the program and answers its exit code,
    // or -1 when the time limit or a signal made us stop it.
    int Finish();
    // SIGKILL to the group, and the program reaped with all it ran. Idempotent.
    void Stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    void EndGroup(int* status);
    void CloseOutput();

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace harness
}  // namespace ksso
