#include "os/ProcessRunner.h"
#include "os/Fd.h"

#include "os/Cancellation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

extern char** environ;

namespace ksso {
namespace os {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

// Both ends close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 can never overwrite another pipe end (a host
// may well run with its own stdin or stdout closed).
bool MakePipe(Fd& readEnd, Fd& writeEnd, int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= STDERR_FILENO) {
            int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0)
                error = errno;
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return readEnd.valid() && writeEnd.valid();
}

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The inherited environment with the caller's NAME=VALUE entries replacing
// those of the same name. An entry without '=' or with an empty name is
// ignored.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](const std::string& entry) {
        std::string name = nameOf(entry);
        for (const std::string& e : extra)
            if (e.find('=') != std::string::npos && nameOf(e) == name)
                return true;
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!overridden(*e))
            merged.emplace_back(*e);
    for (const std::string& e : extra) {
        size_t eq = e.find('=');
        if (eq != std::string::npos && eq > 0)
            merged.push_back(e);
    }
    return merged;
}

std::vector<char*> PointerVector(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Blocks SIGPIPE in this thread while we write to the child, and discards a
// SIGPIPE we raised ourselves, so a child that closes its stdin early cannot
// kill the host process.
class SigpipeShield {
public:
    SigpipeShield() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeShield() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    SigpipeShield(const SigpipeShield&) = delete;
    SigpipeShield& operator=(const SigpipeShield&) = delete;

private:
    sigset_t pipeSet_;
    sigset_t oldMask_;
    bool wasPending_ = false;
};

struct ChildPipes {
    Fd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
};

// Starts the child in its own process group with default signal handling and
// an empty signal mask, whatever the host has set up for itself.
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& options, ChildPipes& pipes,
            std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error = "cannot prepare the child's descriptors";
        return -1;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        error = "cannot prepare the child's attributes";
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipes.stdinRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.stdoutWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.stderrWrite.get(), STDERR_FILENO);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(options.environment);
    std::vector<char*> argp = PointerVector(args);
    std::vector<char*> envp = PointerVector(env);

    pid_t pid = -1;
    // A bare name is looked up in the caller's PATH; glibc reports a failed
    // exec as the result of posix_spawn.
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data())
                 : posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot run " + argv[0] + ": " + ErrnoText(rc);
        return -1;
    }
    return pid;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Keeps what fits under the cap and notes that the rest was dropped.
void AppendCapped(std::string& to, const char* data, size_t n, size_t cap, bool& truncated) {
    size_t room = to.size() < cap ? cap - to.size() : 0;
    if (n > room)
        truncated = true;
    to.append(data, std::min(n, room));
}

// Up to this much is read per wake-up, so that a child writing faster than we
// read still lets us look at the clock and the other stream.
constexpr size_t kReadBudget = 1024 * 1024;

// Reads what is available, at most `budget` bytes; closes the descriptor at
// end of file or error.
void ReadSome(Fd& fd, std::string& to, size_t cap, bool& truncated, size_t budget = kReadBudget) {
    char buffer[65536];
    size_t taken = 0;
    while (taken < budget) {
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, budget - taken));
        if (n > 0) {
            taken += static_cast<size_t>(n);
            AppendCapped(to, buffer, static_cast<size_t>(n), cap, truncated);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        fd.reset();
        return;
    }
}

// After the child's exit all it wrote sits in the pipe, at most the pipe's
// capacity; reading that much takes all of it, and a daemon it left behind
// writing on cannot keep us here.
void DrainAfterExit(Fd& fd, std::string& to, size_t cap, bool& truncated) {
    if (!fd.valid())
        return;
    int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
    ReadSome(fd, to, cap, truncated,
             capacity > 0 ? static_cast<size_t>(capacity) : size_t{1024 * 1024});
}

void WriteSome(Fd& fd, const std::string& input, size_t& written) {
    while (written < input.size()) {
        ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        break;  // the child closed its stdin: the rest of the input is dropped
    }
    fd.reset();
}

struct Child {
    pid_t pid = -1;
    bool reaped = false;  // its pid is no longer ours: never signal it again
};

void NoteStatus(int status, RunResult& result) {
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

void Reap(Child& child, RunResult& result) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    child.reaped = true;
    if (r == child.pid)
        NoteStatus(status, result);
}

// The whole process group goes, so helpers the child started die with it.
void KillAndReap(Child& child, RunResult& result) {
    if (child.reaped)
        return;
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    Reap(child, result);
}

bool HasExited(Child& child, RunResult& result) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    child.reaped = true;  // exited, or no longer ours to wait for
    if (r == child.pid)
        NoteStatus(status, result);
    return true;
}

// Feeds stdin and collects both streams until the child exits or the time
// limit passes. Once the child itself has exited, what is still in the pipes
// is drained and we stop: a daemon it left behind may hold the pipes open for
// ever and must not be waited for or killed.
void Supervise(Child& child, const RunOptions& options, ChildPipes& pipes, RunResult& result) {
    SigpipeShield shield;
    const Clock::time_point now = Clock::now();
    // A limit too far away for the clock is no limit at all.
    const Clock::time_point deadline =
        options.timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                               Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + options.timeout;
    Fd pidFd(OpenPidFd(child.pid));
    size_t written = 0;
    if (options.input.empty())
        pipes.stdinWrite.reset();

    for (;;) {
        pollfd fds[4];
        nfds_t count = 0;
        int inIndex = -1, outIndex = -1, errIndex = -1, pidIndex = -1;
        if (pipes.stdinWrite.valid()) {
            inIndex = static_cast<int>(count);
            fds[count++] = {pipes.stdinWrite.get(), POLLOUT, 0};
        }
        if (pipes.stdoutRead.valid()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {pipes.stdoutRead.get(), POLLIN, 0};
        }
        if (pipes.stderrRead.valid()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {pipes.stderrRead.get(), POLLIN, 0};
        }
        if (pidFd.valid()) {
            pidIndex = static_cast<int>(count);
            fds[count++] = {pidFd.get(), POLLIN, 0};
        }

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            KillAndReap(child, result);
            result.timedOut = true;
            return;
        }
        // Without a pid descriptor we look at the child every few milliseconds.
        long long wait = pidFd.valid() ? left.count() : std::min<long long>(left.count(), 10);
        int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait, 1 << 30)));
        if (ready < 0 && errno != EINTR) {
            result.error = "cannot watch the child: " + ErrnoText(errno);
            KillAndReap(child, result);
            return;
        }
        if (ready > 0) {
            if (inIndex >= 0 && fds[inIndex].revents != 0)
                WriteSome(pipes.stdinWrite, options.input, written);
            if (outIndex >= 0 && fds[outIndex].revents != 0)
                ReadSome(pipes.stdoutRead, result.out, options.maxOutputBytes, result.truncated);
            if (errIndex >= 0 && fds[errIndex].revents != 0)
                ReadSome(pipes.stderrRead, result.err, options.maxOutputBytes, result.truncated);
        }
        bool exitSignalled = pidIndex >= 0 && ready > 0 && fds[pidIndex].revents != 0;
        if ((exitSignalled || !pidFd.valid()) && HasExited(child, result)) {
            DrainAfterExit(pipes.stdoutRead, result.out, options.maxOutputBytes, result.truncated);
            DrainAfterExit(pipes.stderrRead, result.err, options.maxOutputBytes, result.truncated);
            return;
        }
    }
}

KSSO_LETS_CANCELLATION_THROUGH RunResult Run(const std::vector<std::string>& argv,
                                             const RunOptions& options) {
    RunResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program given";
        return result;
    }
    ChildPipes pipes;
    int error = 0;
    if (!MakePipe(pipes.stdinRead, pipes.stdinWrite, error) ||
        !MakePipe(pipes.stdoutRead, pipes.stdoutWrite, error) ||
        !MakePipe(pipes.stderrRead, pipes.stderrWrite, error)) {
        result.error = "cannot create a pipe: " + ErrnoText(error);
        return result;
    }
    if (!SetNonBlocking(pipes.stdinWrite.get()) || !SetNonBlocking(pipes.stdoutRead.get()) ||
        !SetNonBlocking(pipes.stderrRead.get())) {
        result.error = "cannot set up the pipes: " + ErrnoText(errno);
        return result;
    }
    Child child;
    child.pid = Spawn(argv, options, pipes, result.error);
    if (child.pid < 0)
        return result;
    result.started = true;
    // Our copies of the child's ends must go, or we would never see end of file.
    pipes.stdinRead.reset();
    pipes.stdoutWrite.reset();
    pipes.stderrWrite.reset();
    try {
        Supervise(child, options, pipes, result);
    } catch (abi::__forced_unwind&) {
        // The calling thread is being cancelled: the child must not outlive it.
        KillAndReap(child, result);
        throw;
    } catch (...) {
        // Out of memory while collecting output: still leave no child behind,
        // and let no caller take what was kept for all of it.
        KillAndReap(child, result);
        result.truncated = true;
        result.error = "lost the child's output: out of memory";
    }
    return result;
}

}  // namespace

KSSO_LETS_CANCELLATION_THROUGH RunResult RunProcess(const std::vector<std::string>& argv,
                                                    const RunOptions& options) {
    try {
        return Run(argv, options);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        RunResult result;
        result.error = std::string("cannot run the program: ") + e.what();
        return result;
    } catch (...) {
        RunResult result;
        result.error = "cannot run the program";
        return result;
    }
}

}  // namespace os
}  // namespace ksso
