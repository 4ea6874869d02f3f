// Runs a scenario in a fork()ed child, so that a fault which ends a process
// (an abort, a crash) ends only the child, and the test reads how it ended and
// what the child reported.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace child_process {

struct Outcome {
    bool exited = false;  // ended by exit, not by a signal
    int exitCode = -1;
    int signal = 0;
    bool timedOut = false;
    std::string report;  // everything the child wrote to its report pipe

    std::string describe() const {
        if (timedOut)
            return "child timed out and was killed";
        if (!exited)
            return "child ended by signal " + std::to_string(signal) + "; report: " + report;
        return "child exited " + std::to_string(exitCode) + "; report: " + report;
    }
};

inline bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True once fd has something to read (or is closed), false after timeout.
inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

// body runs in the child with the write end of the report pipe; its result is
// the child's exit status. The child leaves with _exit, so nothing of the
// test process (gtest, atexit handlers) runs there. A child still running
// after timeout is killed by its PID.
inline Outcome RunInChild(const std::function<int(int reportFd)>& body,
                          std::chrono::milliseconds timeout) {
    Outcome outcome;
    int fds[2];
    if (::pipe(fds) != 0) {
        outcome.report = "pipe failed";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        outcome.report = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        ::close(fds[0]);
        int code = 100;
        try {
            code = body(fds[1]);
        } catch (...) {
            WriteAll(fds[1], "[body threw]");
        }
        ::_exit(code);
    }

    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(fds[0], left)) {
            outcome.timedOut = true;
            break;
        }
        char buf[512];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the child closed its end: it is ending
        outcome.report.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (outcome.timedOut)
        ::kill(pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

}  // namespace child_process
