/*
 * Runs real programs through RunProcess and checks the RunResult it hands back: exit code or
 * signal, captured output, truncation, time limit and failure to start. Shell scripts go through
 * Sh, while tests about argv, PATH, stdin or descriptors call RunProcess directly. NoChildLeft and
 * IsDead then look at the processes themselves, so a leaked zombie or a surviving helper fails a
 * test even when the result looks right. NoChildLeft asks about the whole test process, so a child
 * left unreaped by an earlier test would fail a later one.
 */
#include "os/ProcessRunner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using ksso::os::RunOptions;
using ksso::os::RunProcess;
using ksso::os::RunResult;

namespace {

RunResult Sh(const std::string& script, const RunOptions& options = {}) {
    return RunProcess({"/bin/sh", "-c", script}, options);
}

// True once no child of this process is left, reaped or not.
bool NoChildLeft() {
    int status;
    // With WNOHANG, waitpid returns 0 while a child still runs and a pid for a zombie; only ECHILD
    // means there is none. Finding a zombie also reaps it, so a second call may answer
    // differently.
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// A killed process is gone or a zombie awaiting its new parent.
bool IsDead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is taken. In "812 (sleep) Z 1" it is at index 10 and the state
    // letter at 12.
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessRunner, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        // -1 when a signal ended the child; signal is 0 in turn when it exited by itself.
        int exitCode;
        int signal;
        bool ok;
    };
    const Case cases[] = {
        {"exit 0", 0, 0, true},
        {"exit 3", 3, 0, false},
        {"exit 255", 255, 0, false},
        {"kill -TERM $$", -1, SIGTERM, false},
    };
    for (const Case& c : cases) {
        RunResult r = Sh(c.script);
        SCOPED_TRACE(c.script);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.ok(), c.ok);
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcessRunner, CapturesBothStreamsSeparately) {
    RunResult r = Sh("echo to-out; echo to-err >&2; printf 'no newline'");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "to-out\nno newline");
    EXPECT_EQ(r.err, "to-err\n");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on both streams at once.
    RunResult r =
        Sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; "
           "head -c 1000000 /dev/zero");
    ASSERT_TRUE(r.ok()) << r.error;
    // 3000000 + 1000000 bytes, split around the burst on stderr: a runner that read stdout to its
    // end first would leave the child blocked on the full stderr pipe.
    EXPECT_EQ(r.out.size(), 4000000u);
    EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(ProcessRunner, OutputBeyondTheCapIsDroppedWhileTheChildRunsOn) {
    RunOptions options;
    options.maxOutputBytes = 1000;
    RunResult r =
        Sh("head -c 500000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2; echo "
           "finished >&2",
           options);
    // Exit 0 shows that the runner reads on past the cap: a full pipe would block the child, and a
    // closed one would hit it with SIGPIPE.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, std::string(1000, 'a'));
    EXPECT_EQ(r.err.size(), 1000u);
    EXPECT_TRUE(r.truncated);
}

TEST(ProcessRunner, ReportsACutOutputOnEitherStreamAndOnlyThen) {
    struct Case {
        std::string script;
        bool truncated;
    };
    // The cap is 100000 bytes, beyond one pipe buffer.
    const Case cases[] = {
        {"head -c 100000 /dev/zero", false},  // exactly the cap is whole
        {"head -c 100001 /dev/zero", true},
        {"head -c 100000 /dev/zero >&2; head -c 100000 /dev/zero", false},
        {"head -c 100001 /dev/zero >&2", true},
        {"head -c 100000 /dev/zero; echo one more", true},  // in a later write
        {"", false},
    };
    RunOptions options;
    // The cap holds for each stream on its own: the third case fills both to 100000 bytes, 200000
    // together, and still counts as whole.
    options.maxOutputBytes = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        RunResult r = Sh(c.script, options);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_LE(r.out.size(), options.maxOutputBytes);
        EXPECT_LE(r.err.size(), options.maxOutputBytes);
    }
}

TEST(ProcessRunner, FeedsStdinAndClosesIt) {
    RunOptions options;
    options.input = "line one\nline two\n";
    // cat ends only at end of file, so the run finishes only if the runner closes the pipe after
    // the last byte.
    RunResult r = RunProcess({"cat"}, options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, options.input);

    // More input than a pipe holds, echoed back while we are still writing.
    options.input.assign(2000000, 'x');
    // cat stops reading once its own output pipe is full, so writing all the input before reading
    // any output would block both sides.
    r = RunProcess({"cat"}, options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out.size(), options.input.size());

    // No input: the child sees end of file at once instead of hanging; the
    // largest limit does not overflow the clock.
    RunOptions unlimited;
    // Converted to a nanosecond clock and added to the present, this value would wrap, and the
    // deadline could land in the past.
    unlimited.timeout = std::chrono::milliseconds::max();
    r = RunProcess({"cat"}, unlimited);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "");
}

TEST(ProcessRunner, ChildClosingStdinEarlyDoesNotKillTheCaller) {
    RunOptions options;
    // Far more than a pipe holds, so the runner still has bytes to write when the shell closes its
    // stdin. Such a write raises SIGPIPE, which by default kills the writer.
    options.input.assign(4000000, 'x');
    RunResult r = Sh("exec 0<&-; echo closed", options);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "closed\n");

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was blocked during the write but never consumed would still be pending here,
    // and would strike once unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessRunner, KillsAHangingChildAndItsGroupAtTheTimeLimit) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    // The helper the child started must die with it.
    RunResult r = Sh("sleep 30 & echo $!; wait", options);
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.ok());
    // Well below the helper's 30 s, so a runner that waited for the sleep to end by itself fails
    // here.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_TRUE(NoChildLeft());

    // Output written before the kill is kept: the helper's pid is read from it.
    pid_t helper = static_cast<pid_t>(std::stol(r.out));
    ASSERT_GT(helper, 0);
    // The helper is the shell's child, not ours, so waitpid cannot wait for it. Its death is
    // polled for up to 2 s instead.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!IsDead(helper) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(IsDead(helper));
}

TEST(ProcessRunner, DoesNotWaitForADaemonHoldingThePipes) {
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes, so they reach no end of file for 30 s. The
    // runner must return when the shell itself exits; waiting for end of file would run into the
    // 20 s limit.
    RunResult r = Sh("sleep 30 & echo $!", options);
    auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    pid_t daemon = static_cast<pid_t>(std::stol(r.out));
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(IsDead(daemon));  // left alone
    ::kill(daemon, SIGKILL);
}

TEST(ProcessRunner, ProgramThatCannotBeExecutedIsNotStarted) {
    char dir[] = "/tmp/ksso-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string notExecutable = std::string(dir) + "/plain-file";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything tries to run it.
    std::ofstream(notExecutable) << "#!/bin/sh\necho ran\n";
    ::chmod(notExecutable.c_str(), 0644);

    const std::vector<std::vector<std::string>> cases = {
        {"/nonexistent/ksso-program"},
        {"ksso-no-such-program-in-path"},
        {notExecutable},
        {std::string(dir)},
        {},
        {""},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.empty() ? "<empty argv>" : "'" + argv[0] + "'");
        RunResult r = RunProcess(argv);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.out, "");
    }
    // A child that was forked but failed to execute its program must be reaped as well.
    EXPECT_TRUE(NoChildLeft());
    ::unlink(notExecutable.c_str());
    ::rmdir(dir);
}

TEST(ProcessRunner, BareNameIsFoundInPath) {
    RunResult r = RunProcess({"echo", "a b", "$HOME", ";", "c"});
    ASSERT_TRUE(r.ok()) << r.error;
    // Arguments reach the program as they are: no shell interprets them.
    EXPECT_EQ(r.out, "a b $HOME ; c\n");
}

TEST(ProcessRunner, EnvironmentEntriesOverrideTheInheritedOnes) {
    ::setenv("KSSO_RUNNER_INHERITED", "kept", 1);
    ::setenv("KSSO_RUNNER_REPLACED", "old", 1);
    RunOptions options;
    // Only the first equals sign separates name from value, so the second entry sets the value
    // "a=b".
    options.environment = {"KSSO_RUNNER_REPLACED=new", "KSSO_RUNNER_ADDED=a=b"};
    RunResult r = RunProcess({"/usr/bin/env"}, options);
    ASSERT_TRUE(r.ok()) << r.error;

    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("KSSO_RUNNER_", 0) == 0)
            lines.push_back(line);
    // Sorted because env promises no order. Comparing the whole list also catches a replaced
    // variable that appears twice, with its old and new value.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"KSSO_RUNNER_ADDED=a=b", "KSSO_RUNNER_INHERITED=kept",
                                        "KSSO_RUNNER_REPLACED=new"}));
    ::unsetenv("KSSO_RUNNER_INHERITED");
    ::unsetenv("KSSO_RUNNER_REPLACED");
}

TEST(ProcessRunner, ChildInheritsNoOtherEndOfItsPipes) {
    // Our pipe ends are close-on-exec: beyond 0, 1 and 2 the child holds no
    // descriptor of the same pipes (both ends of a pipe share its inode).
    RunResult r = RunProcess({"ls", "-l", "/proc/self/fd"});
    ASSERT_TRUE(r.ok()) << r.error;
    std::map<int, std::string> targets;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        // For a line ending in " 1 -> pipe:[4711]", this finds the space before the 1, so
        // targets[1] becomes "pipe:[4711]". The "total" line has no arrow and was skipped above.
        size_t number = line.rfind(' ', arrow - 1) + 1;
        targets[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
    }
    for (int fd : {0, 1, 2}) {
        ASSERT_EQ(targets[fd].rfind("pipe:", 0), 0u) << r.out;
        for (const auto& [other, target] : targets) {
            // Higher descriptors are expected, since ls holds the listed directory open. What must
            // not appear is a second hold on the same pipe: a child with the write end of its own
            // stdin would never see end of file.
            if (other > 2) {
                EXPECT_NE(target, targets[fd]) << r.out;
            }
        }
    }
}

TEST(ProcessRunner, ChildStartsWithDefaultSignalHandling) {
    // A host that ignores SIGTERM must not pass that on to what it runs.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &old);
    // An ignored signal stays ignored across exec. If it were passed on, the kill would do nothing
    // and the shell would reach exit 0, leaving signal at 0.
    RunResult r = Sh("kill -TERM $$; exit 0");
    ::sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ(r.signal, SIGTERM);
}

// A host that cancels a thread blocked in a run loses that thread, not its
// process: the unwind gets through, and the child does not outlive it. Run in
// a child process, since a swallowed unwind aborts the whole process.
TEST(ProcessRunner, ACancelledCallerUnwindsAndEndsItsChild) {
    char dir[] = "/tmp/ksso-cancel-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pid";
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::alarm(20);
        // Static, because a lambda that converts to the plain function pointer pthread_create
        // takes cannot capture a local.
        static std::string script;
        // exec keeps the shell's pid, so the number in the file is that of the sleep.
        script = "echo $$ > " + pidFile + "; exec sleep 30";
        pthread_t thread;
        auto body = [](void*) -> void* {
            RunOptions options;
            // Longer than both the sleep and the host's 20 s alarm, so the time limit cannot be
            // what ends this run.
            options.timeout = std::chrono::seconds(60);
            RunProcess({"/bin/sh", "-c", script}, options);
            return nullptr;
        };
        if (::pthread_create(&thread, nullptr, body, nullptr) != 0)
            ::_exit(3);
        // Waits up to 200 times 10 ms, about 2 s, for the pid file; the pause after it gives the
        // thread time to block in the run.
        for (int i = 0; i < 200 && ::access(pidFile.c_str(), F_OK) != 0; ++i)
            ::usleep(10 * 1000);
        ::usleep(50 * 1000);
        ::pthread_cancel(thread);
        void* result = nullptr;
        ::pthread_join(thread, &result);
        ::_exit(result == PTHREAD_CANCELED ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    // Checked once, with no grace period: the child must be dead by the time the host has exited.
    EXPECT_TRUE(IsDead(sleeper));
    std::filesystem::remove_all(dir);
}

}  // namespace
