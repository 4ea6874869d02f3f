// ksso-host demo: the narrated round trip works, and it removes what it made,
// also when it is interrupted half way. These runs keep the mount host out of
// a virtual machine (KSSO_DEMO_VM=0), so they take seconds; tests/vm runs the
// demo with its guest.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "os/ProcessRunner.h"

extern char** environ;

using testing::HasSubstr;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool ProcessGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The word that follows `label` in the demo's output.
std::string WordAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos)
        return "";
    at += label.size();
    return text.substr(at, text.find_first_of(" \n", at) - at);
}

constexpr const char* kNoVm = "KSSO_DEMO_VM=0";

// The demo as a child with its output in a pipe, read as it comes.
class DemoProcess {
public:
    DemoProcess() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, fds[1], 1);
        posix_spawn_file_actions_adddup2(&files, fds[1], 2);
        char* argv[] = {const_cast<char*>(KSSO_HOST_BIN), const_cast<char*>("demo"), nullptr};
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "KSSO_DEMO_VM=", 13) != 0)
                env.push_back(*e);
        env.push_back(const_cast<char*>(kNoVm));
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, KSSO_HOST_BIN, &files, nullptr, argv, env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~DemoProcess() {
        if (pid_ > 0) {  // a failed test must not leave the demo running
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Reads until `text` has appeared (true) or the output ends or 30 s pass.
    bool ReadUntil(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            out_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Waits for the end of the output and of the process; its wait status.
    int Finish() {
        ReadUntil("\x01never printed");
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

TEST(Demo, RunsTheRoundTripAndRemovesWhatItMade) {
    ksso::os::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    o.environment = {kNoVm};
    ksso::os::RunResult r = ksso::os::RunProcess({KSSO_HOST_BIN, "demo"}, o);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("demo: done, everything worked."));
    // Without a kernel initiator or a guest, the mount host's step says why it is skipped.
    EXPECT_THAT(r.out, HasSubstr("the mount host: KSSO_DEMO_VM=0 turned it off. This step is "
                                 "skipped."));
    EXPECT_THAT(r.out, HasSubstr("== Step 8 of 9: storage host: unmap"));
    EXPECT_THAT(r.out, HasSubstr("== Step 9 of 9"));
    EXPECT_THAT(r.out, HasSubstr("(exit 0)"));
    std::string dir = WordAfter(r.out, "working directory ");
    std::string tgtd = WordAfter(r.out, "tgtd pid ");
    ASSERT_FALSE(dir.empty() || tgtd.empty()) << r.out;
    EXPECT_FALSE(Exists(dir));
    EXPECT_TRUE(ProcessGone(std::stoi(tgtd)));
}

TEST(Demo, AnInterruptStopsTgtdAndRemovesTheWorkingDirectory) {
    DemoProcess demo;
    ASSERT_GT(demo.pid(), 0);
    ASSERT_TRUE(demo.ReadUntil(" serves iSCSI on ")) << demo.out();
    pid_t tgtd = std::stoi(WordAfter(demo.out(), "tgtd pid "));
    std::string dir = WordAfter(demo.out(), "working directory ");
    // Should the test fail before the demo has cleaned up, the stopped tgtd
    // must not outlive it (it is destroyed before the demo is killed).
    struct Guard {
        pid_t pid;
        ~Guard() {
            if (!ProcessGone(pid))
                ::kill(pid, SIGKILL);
        }
    } guard{tgtd};
    // A stopped tgtd holds the plug-in's first service request, so the
    // interrupt lands in the middle of the storage host's map.
    ASSERT_EQ(::kill(tgtd, SIGSTOP), 0);
    ASSERT_TRUE(demo.ReadUntil("== Step 5")) << demo.out();
    ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
    int status = demo.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << demo.out();
    EXPECT_THAT(demo.out(), HasSubstr("demo: interrupted."));
    EXPECT_THAT(demo.out(), testing::Not(HasSubstr("== Step 6")));
    EXPECT_THAT(demo.out(), HasSubstr("stopped tgtd (pid " + std::to_string(tgtd) + ")"));
    EXPECT_TRUE(ProcessGone(tgtd));
    EXPECT_FALSE(dir.empty() || Exists(dir)) << dir;
}

}  // namespace
