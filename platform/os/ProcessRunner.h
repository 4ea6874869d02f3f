// Runs a program from an argument vector (never through a shell) with a time
// limit, capturing its standard output, standard error and exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ksso {
namespace os {

struct RunOptions {
    std::chrono::milliseconds timeout{30000};
    std::string input;                     // written to the child's stdin, then closed
    std::vector<std::string> environment;  // extra NAME=VALUE entries
    // Per stream. The rest is read and dropped, so the child never blocks on
    // a full pipe, and the result says so (truncated).
    size_t maxOutputBytes = 16 * 1024 * 1024;
};

struct RunResult {
    bool started = false;   // false: the program could not be executed (see error)
    bool timedOut = false;  // the time limit ended it (killed with SIGKILL)
    int exitCode = -1;      // exit status when it exited normally
    int signal = 0;         // the terminating signal, if any
    // out or err lacks what the child wrote: it reached maxOutputBytes and
    // more was dropped, or the output could not be kept (out of memory). A
    // caller that reads a listing must not take a cut one for the whole.
    bool truncated = false;
    std::string out;
    std::string err;
    std::string error;  // why it did not start, in words

    bool ok() const { return started && !timedOut && signal == 0 && exitCode == 0; }
};

// argv[0] is the program: a path, or a name looked up in PATH.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace os
}  // namespace ksso
