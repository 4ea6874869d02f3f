// A real login: open-iscsi (iscsid, iscsiadm, the kernel initiator) against a
// private tgtd on loopback. Machines without the kernel's iSCSI transport
// cannot run iscsid, and the test says so and skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KsISCSI.h"
#include "initiator_support.h"
#include "os/ProcessRunner.h"
#include "tgtd_fixture.h"

#ifndef NETLINK_ISCSI
// Sets up a private tgtd with one small disk, makes sure an iscsid is available, and takes the
// library through discovery, login, device lookup, logoff and record deletion. NoKernelInitiator
// decides first whether the machine can do this at all. Daemon owns an iscsid started here, and
// Within polls for states that arrive late. Locals are destroyed in reverse order, so the session
// is cleaned up while iscsid and tgtd still run.
#define NETLINK_ISCSI 8
#endif

// POSIX leaves this declaration to the program; it passes our environment on to the daemon.
extern char** environ;

using namespace initiator_test;
using ksso::os::RunProcess;

namespace {

// Why iscsid cannot run here, or nothing when it can.
std::optional<std::string> NoKernelInitiator() {
    // The kernel refuses this socket when no iSCSI transport is registered, so opening it is a
    // probe that changes nothing.
    const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ISCSI);
    if (fd < 0)
        return std::string("no kernel iSCSI transport (NETLINK_ISCSI socket: ") +
               std::strerror(errno) + "), so iscsid cannot run and nothing can log in for real";
    close(fd);
    if (geteuid() != 0)
        return std::string("iscsid and iscsiadm need root");
    return std::nullopt;
}

// A daemon this test started, its output in a file, stopped by its PID.
class Daemon {
public:
    // posix_spawn does not search PATH, so argv[0] must be a full path. A failed start does not
    // throw; it leaves pid_ at -1 and running() then returns false.
    Daemon(const std::vector<std::string>& argv, const fs::path& log, int stopSignal)
        : stopSignal_(stopSignal) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Comes after the open above, because standard error is made a copy of the already
        // redirected standard output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The pid is unspecified after a failed spawn, hence the reset.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() { stop(); }
    // A copy would signal and wait for the same process a second time.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool running() {
        int status;
        // With WNOHANG, waitpid returns 0 just while the child is still running.
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, stopSignal_);
        int status;
        // Blocks until the daemon has exited. Clearing pid_ afterwards turns a later call, such as
        // the destructor's, into a no-op.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stopSignal_;
};

// A file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls a real component becoming ready; true as soon as ready() holds.
template <typename F>
bool Within(std::chrono::seconds limit, F ready) {
    // The steady clock is immune to changes of the system time. The condition is tested before the
    // deadline, so it runs at least once, and a slow call is not interrupted.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

constexpr int kIscsidNotConnected = 20;

TEST(InitiatorReal, LogsInFindsTheDiskAndLogsOff) {
    if (std::optional<std::string> why = NoKernelInitiator())
        GTEST_SKIP() << *why;

    TempDir tmp;
    // The private tgtd every test uses: free ports, ready once it serves our
    // portal, killed by its PID and its socket files removed when it goes.
    tgtfix::Tgtd tgtd;
    std::string why;
    ASSERT_TRUE(tgtd.start((tmp.path() / "tgtd.log").string(), why)) << why;
    const int port = tgtd.port();
    const int control = tgtd.control();
    auto tgtadm = [&](std::vector<std::string> args) {
        // The control port in front directs each command to our private tgtd and not to another
        // one on the host.
        args.insert(args.begin(), {"/usr/sbin/tgtadm", "-C", std::to_string(control)});
        return RunProcess(args);
    };

    const std::string iqn = "iqn.2026-12.com.example:ksso-real-" + std::to_string(getpid());
    const fs::path disk = tmp.path() / "disk.img";
    std::ofstream(disk).close();
    // resize_file needs an existing file, so an empty one is created first. 8 << 20 is 8388608
    // bytes, or 8 MiB.
    fs::resize_file(disk, 8 << 20);
    ASSERT_TRUE(
        tgtadm({"--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", "1", "-T", iqn})
            .ok());
    // tgt takes LUN 0 for its own controller, so the disk is LUN 1. The target must exist before
    // this, and the bind below opens it to initiators.
    ASSERT_TRUE(tgtadm({"--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", "1",
                        "--lun", "1", "-b", disk.string()})
                    .ok());
    ASSERT_TRUE(
        tgtadm({"--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"})
            .ok());

    // Use the iscsid already serving this host, or start one of our own.
    std::unique_ptr<Daemon> iscsid;
    if (RunProcess({"/usr/sbin/iscsiadm", "-m", "session"}).exitCode == kIscsidNotConnected) {
        // -f keeps iscsid in the foreground, so the spawned PID is the daemon's own and its output
        // goes to the log file.
        iscsid = std::make_unique<Daemon>(std::vector<std::string>{"/usr/sbin/iscsid", "-f"},
                                          tmp.path() / "iscsid.log", SIGTERM);
        const bool up = Within(std::chrono::seconds(10), [&] {
            return !iscsid->running() ||
                   RunProcess({"/usr/sbin/iscsiadm", "-m", "session"}).exitCode !=
                       kIscsidNotConnected;
        });
        // The wait also ends early when the daemon dies, so its success alone does not prove that
        // iscsid is up.
        if (!up || !iscsid->running())
            GTEST_SKIP() << "iscsid does not run here: " << ReadAll(tmp.path() / "iscsid.log");
    }

    // Whatever happens below, leave no session or record of ours behind.
    struct Cleanup {
        std::string iqn;
        // Runs on early returns from a failed ASSERT too. Logout comes first because iscsiadm will
        // not delete a record whose session is active. Results are ignored, as a passing run
        // leaves nothing to remove.
        ~Cleanup() {
            RunProcess({"/usr/sbin/iscsiadm", "-m", "node", "-T", iqn, "--logout"});
            RunProcess({"/usr/sbin/iscsiadm", "-m", "node", "-T", iqn, "-o", "delete"});
        }
    } cleanup{iqn};

    WriteFile(tmp.path() / "etc" / "registry.ini",
              "[Initiator]\nsIscsiadm = /usr/sbin/iscsiadm\nsSysfsRoot = /sys\n");
    setenv("KSSO_CONFIG_DIR", (tmp.path() / "etc").c_str(), 1);
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    ASSERT_NE(initiator, nullptr);
    // DeleteiSCSIIQNFromiSCSIAdmDb is called through this class. The cast is unchecked and relies
    // on GetInstance returning that type.
    auto* redhat = static_cast<KsISCSILinuxRedhat*>(initiator.get());
    const std::string portal = "127.0.0.1:" + std::to_string(port);

    EXPECT_TRUE(initiator->AddTargetPortal(portal));
    ASSERT_TRUE(initiator->LoginTarget(portal, iqn));
    EXPECT_TRUE(initiator->LoginTarget(portal, iqn)) << "a live session counts as logged in";
    std::string device;
    // The kernel scans for disks after the login has returned, so the device may appear later.
    EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
        char buf[1024];
        // Holds the buffer size going in and the device name's length coming out, so it is set
        // afresh for each attempt.
        size_t len = sizeof buf;
        if (!initiator->GetPhysicalDevice(iqn, buf, &len))
            return false;
        device.assign(buf, len);
        return true;
    }));
    // rfind from position 0 is a prefix test: "/dev/sdb" gives 0, "/dev/dm-0" gives npos.
    EXPECT_EQ(device.rfind("/dev/sd", 0), 0u) << device;

    EXPECT_TRUE(initiator->LogoffTarget("127.0.0.1", iqn));
    EXPECT_TRUE(initiator->LogoffTarget("127.0.0.1", iqn)) << "no session left";
    EXPECT_TRUE(redhat->DeleteiSCSIIQNFromiSCSIAdmDb("127.0.0.1", iqn));
    // Asks iscsiadm directly, so the deletion is not judged by the library's own return value.
    EXPECT_EQ(RunProcess({"/usr/sbin/iscsiadm", "-m", "node"}).out.find(iqn), std::string::npos);
    unsetenv("KSSO_CONFIG_DIR");
}

}  // namespace
