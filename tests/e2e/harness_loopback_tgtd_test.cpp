// The private tgtd that the demo, ksso-host's tests and the fixtures start:
// ready only when it serves its own portal, and stopped without leaving
// socket files, and without touching another tgtd's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "LoopbackTgtd.h"
#include "TempDir.h"
#include "os/ProcessRunner.h"

using namespace ksso::launch;
using testing::HasSubstr;

namespace {

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool ProcessGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The portals tgtd on that control port reports, or "" when none answers.
std::string Portals(int controlPort) {
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    return ksso::os::RunProcess({"tgtadm", "-C", std::to_string(controlPort), "--lld", "iscsi",
                                 "--op", "show", "--mode", "portal"},
                                options)
        .out;
}

class LoopbackTgtdTest : public testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("tgtd").empty() || FindProgram("tgtadm").empty())
            GTEST_SKIP() << "tgtd and tgtadm are not installed";
        options.logFile = dir / "tgtd.log";
        options.attempts = 2;
    }

    e2e::TempDir dir;
    LoopbackTgtdOptions options;
};

TEST_F(LoopbackTgtdTest, ServesItsPortalAndLeavesNoSocketFilesWhenStopped) {
    struct Case {
        const char* how;
        bool diesFirst;  // killed by someone else before Stop, as a crashed tgtd
    };
    for (const Case& c : {Case{"stopped while running", false}, Case{"died by itself", true}}) {
        SCOPED_TRACE(c.how);
        LoopbackTgtd tgtd;
        std::string error;
        ASSERT_TRUE(tgtd.Start(options, error)) << error;
        const pid_t pid = tgtd.pid();
        const int control = tgtd.controlPort();
        EXPECT_GE(control, kLowestControlPort);
        EXPECT_LE(control, kHighestControlPort);
        EXPECT_TRUE(AcceptsConnections(tgtd.port()));
        EXPECT_THAT(Portals(control), HasSubstr("Portal: " + tgtd.portal() + ",1"));
        EXPECT_EQ(ControlLockHolder(control), pid);
        if (c.diesFirst) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            siginfo_t info{};  // dead, and so its lock gone, but not reaped yet
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
            ASSERT_EQ(ControlLockHolder(control), 0);
        }

        tgtd.Stop();
        EXPECT_FALSE(tgtd.running());
        EXPECT_TRUE(ProcessGone(pid));
        EXPECT_FALSE(Exists(ControlSocketPath(control)));
        EXPECT_FALSE(Exists(ControlLockPath(control)));
        tgtd.Stop();  // idempotent

        // The same ports again, as after a restart.
        ASSERT_TRUE(tgtd.StartOn(tgtd.port(), control, options, error)) << error;
        EXPECT_EQ(tgtd.controlPort(), control);
        EXPECT_TRUE(AcceptsConnections(tgtd.port()));
    }
}

// tgtd that cannot bind its portal runs on with its default ones (any address,
// port 3260): that must count as a failed start, and that tgtd must not live on.
TEST_F(LoopbackTgtdTest, APortalSomeoneElseListensOnIsAFailedStart) {
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);
    ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int taken = ntohs(a.sin_port);
    std::mt19937 random(std::random_device{}());
    const int control = FreeControlPort(random);
    ASSERT_NE(control, 0);

    LoopbackTgtd tgtd;
    std::string error;
    EXPECT_FALSE(tgtd.StartOn(taken, control, options, error));
    ::close(squatter);
    EXPECT_THAT(error, HasSubstr("answers without the portal 127.0.0.1:" + std::to_string(taken)));
    EXPECT_FALSE(tgtd.running());
    EXPECT_EQ(Portals(control), "");
    EXPECT_FALSE(Exists(ControlLockPath(control)));
}

TEST_F(LoopbackTgtdTest, AControlPortInUseIsLeftToTheTgtdThatHasIt) {
    LoopbackTgtd first;
    std::string error;
    ASSERT_TRUE(first.Start(options, error)) << error;

    LoopbackTgtd second;
    EXPECT_FALSE(second.StartOn(FreeLoopbackPort(), first.controlPort(), options, error));
    EXPECT_FALSE(second.running());
    second.Stop();
    EXPECT_TRUE(Exists(ControlSocketPath(first.controlPort())));
    EXPECT_THAT(Portals(first.controlPort()), HasSubstr("Portal: " + first.portal() + ",1"));
    EXPECT_EQ(ControlLockHolder(first.controlPort()), first.pid());
}

TEST_F(LoopbackTgtdTest, AMissingProgramIsNamedWithWhatInstallsIt) {
    options.tgtd = dir / "no-such-tgtd";
    LoopbackTgtd tgtd;
    std::string error;
    EXPECT_FALSE(tgtd.Start(options, error));
    EXPECT_THAT(error,
                HasSubstr(options.tgtd + " is not installed (bash scripts/setup installs tgt)"));
    EXPECT_FALSE(tgtd.running());
}

}  // namespace
