#include "WatchedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SignalWatch.h"
#include "TiedChild.h"

namespace ksso {
namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

void PauseMs(long ms) {
    timespec t{0, ms * 1000 * 1000};
    ::nanosleep(&t, nullptr);
}

}  // namespace

bool WatchedProgram::Start(const std::vector<std::string>& argv, std::chrono::seconds limit,
                           std::string& error) {
    Stop();
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = launch::StartTied(argv, fds[1], error);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    pid_ = pid;
    fd_ = fds[0];
    pending_.clear();
    deadline_ = Clock::now() + limit;
    return true;
}

WatchedProgram::Event WatchedProgram::Next(std::string& line) {
    constexpr size_t kLongestLine = 64 * 1024;
    for (;;) {
        if (CaughtSignal() != 0)
            return Event::Interrupted;
        size_t end = pending_.find('\n');
        if (end != std::string::npos || pending_.size() >= kLongestLine ||
            (fd_ < 0 && !pending_.empty())) {
            end = std::min(end, pending_.size());
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            return Event::Line;
        }
        if (fd_ < 0)
            return Event::End;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0)
            return Event::TimedOut;
        // Short slices: a signal that lands just before poll is seen soon all the same.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250))) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0)
            pending_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            CloseOutput();
    }
}

int WatchedProgram::Finish() {
    while (pid_ > 0) {
        // Seen exited but not reaped yet, so that its PID, the group's id, is
        // still ours when we end what is left of the group.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) {
            int status = 0;
            EndGroup(&status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            break;
        }
        if (CaughtSignal() != 0 || Clock::now() >= deadline_) {
            Stop();
            break;
        }
        PauseMs(10);  // it has closed its output and is about to exit
    }
    CloseOutput();
    return -1;
}

void WatchedProgram::Stop() {
    if (pid_ > 0)
        EndGroup(nullptr);
    CloseOutput();
}

void WatchedProgram::EndGroup(int* status) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr)
        *status = s;
    // The rest of the group was handed to us (we are the subreaper) as their
    // parents died; they die of the SIGKILL at once.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        pid_t r = ::waitpid(-pid_, nullptr, WNOHANG);
        if (r < 0 && errno != EINTR)
            break;  // none left
        if (r == 0)
            PauseMs(5);
    }
    pid_ = -1;
    CloseOutput();
}

void WatchedProgram::CloseOutput() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace harness
}  // namespace ksso
