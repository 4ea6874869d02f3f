// A private tgtd on loopback for one test, a configuration and state directory
// of its own, and the ways an administrator (tgtadm show) and a mount host
// (libiscsi's tools) look at what the service client set up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KsScsiSrvClient.h"
#include "os/ProcessRunner.h"

extern char** environ;

namespace tgtfix {

constexpr const char* kTgtadm = "/usr/sbin/tgtadm";
constexpr const char* kTgtd = "/usr/sbin/tgtd";

inline ksso::os::RunResult RunTool(const std::vector<std::string>& argv, int timeoutMs = 10000) {
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    return ksso::os::RunProcess(argv, options);
}

inline int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool Listens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tgtd ignores SIGTERM, so it is stopped with SIGKILL, by PID.
inline void KillPid(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // no-op for a process that is not our child
}

// Backing-store property strings as the mappers build them.
inline std::string DevProps(const std::string& target, const std::string& uuid) {
    return " -h storage-a -ti " + target + " -ssid " + uuid + " -sp KsPM -dtype mbr";
}
inline std::string HwProps(const std::string& target, const std::string& path) {
    return " -h storage-a -ti " + target + " -path " + path + " -sp KsPM -dtype raw -vtype disk";
}

// A random control port in tgt's range (1 to 32767), for this test alone.
inline int RandomControlPort() {
    static std::mt19937 rng(std::random_device{}());
    return std::uniform_int_distribution<int>(2000, 32000)(rng);
}

class Tgtd {
public:
    ~Tgtd() { stop(); }

    // Tries a few port pairs: another suite may hold a port or control port.
    bool start(const std::string& logFile, std::string& why) {
        for (int attempt = 0; attempt < 8; ++attempt)
            if (startOn(FreeLoopbackPort(), RandomControlPort(), logFile, why))
                return true;
        return false;
    }

    // tgtd keeps running when it cannot bind its portal, so readiness means
    // both an answering control socket and a listening portal.
    bool startOn(int port, int control, const std::string& logFile, std::string& why) {
        stop();
        port_ = port;
        control_ = control;
        std::vector<std::string> args{kTgtd,
                                      "-f",
                                      "--iscsi",
                                      "portal=127.0.0.1:" + std::to_string(port),
                                      "--control-port",
                                      std::to_string(control)};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        int rc = posix_spawn(&pid_, kTgtd, &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid_ = -1;
            why = "cannot start tgtd";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                why = "tgtd exited (port or control port taken)";
                return false;
            }
            if (RunTool(
                    {kTgtadm, "-C", std::to_string(control_), "--op", "show", "--mode", "system"},
                    2000)
                    .ok() &&
                Listens(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why = "tgtd did not get ready within 5 s";
        stop();
        return false;
    }

    void stop() {
        KillPid(pid_);
        pid_ = -1;
    }

    int port() const { return port_; }
    int control() const { return control_; }
    std::string portal() const { return "iscsi://127.0.0.1:" + std::to_string(port_); }

    // tgt's own view, as an administrator would ask for it.
    std::string show() const {
        return RunTool({kTgtadm, "-C", std::to_string(control_), "--lld", "iscsi", "--op", "show",
                        "--mode", "target"})
            .out;
    }
    bool tgtadm(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kTgtadm, "-C", std::to_string(control_), "--lld", "iscsi"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv).ok();
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int control_ = 0;
};

// One test's world: a temporary directory holding registry.ini (named by
// KSSO_CONFIG_DIR), the state and developer-snapshot directories and backing
// files, and a tgtd of its own.
class TgtEnv : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ksso-tgt-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        std::filesystem::create_directories(devSnapDir());
        ::setenv("KSSO_CONFIG_DIR", root_.c_str(), 1);
        std::string why;
        ASSERT_TRUE(tgtd_.start(root_ + "/tgtd.log", why)) << why;
        writeRegistry();
    }

    void TearDown() override {
        tgtd_.stop();
        for (pid_t p : background_)
            KillPid(p);
        ::unsetenv("KSSO_CONFIG_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string stateDir() const { return root_ + "/state"; }
    std::string devSnapDir() const { return root_ + "/devsnaps"; }

    // registry.ini [ScsiTarget] for this test's tgtd; `extra` lines are added.
    void writeRegistry(const std::string& extra = "", const std::string& tgtadm = kTgtadm) {
        std::ofstream f(root_ + "/registry.ini");
        f << "[ScsiTarget]\n"
          << "sTgtadm = " << tgtadm << "\n"
          << "nTgtControlPort = " << tgtd_.control() << "\n"
          << "sDevSnapDir = " << devSnapDir() << "\n"
          << "sStateDir = " << stateDir() << "\n"
          << extra;
    }

    // A sparse file of `mb` MiB.
    std::string image(const std::string& name, int mb = 4) {
        std::string path = root_ + "/" + name;
        std::ofstream(path).close();
        std::filesystem::resize_file(path, static_cast<uintmax_t>(mb) << 20);
        return path;
    }
    std::string devSnap(const std::string& uuid, int mb = 4) {
        return image("devsnaps/" + uuid, mb);
    }

    static KsScsiSrvClientRequest::RequestHeader Header() {
        return KsScsiSrvClientRequest::RequestHeader(1, KsScsiServer::FabricIscsi, 0);
    }

    // A client connected as the mapper connects it.
    void connect(KsScsiSrvClient& c) {
        CLmError e = c.Initialize("storage-a", "RAZiruda", 1);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    CLmError addTarget(KsScsiSrvClient& c, const std::string& iqn) {
        return c.AddTarget(KsScsiSrvClientRequest::CreateTargetRequest(Header(), iqn, ""));
    }
    CLmError createLun(KsScsiSrvClient& c, const std::string& iqn, KsScsiServer::BStorType type,
                       const std::string& props, std::string& serial, int& lun) {
        KsScsiSrvClientRequest::CreateLunRequest r(Header(), iqn, type, props);
        serial.clear();
        lun = -1;
        return c.CreateLun(r, serial, lun);
    }
    CLmError mapHost(KsScsiSrvClient& c, int lun, const std::string& iqn,
                     const std::string& initiator) {
        return c.MapHost(KsScsiSrvClientRequest::MapHostRequest(Header(), lun, iqn, initiator));
    }
    CLmError unmapHost(KsScsiSrvClient& c, int lun, const std::string& iqn,
                       const std::string& initiator) {
        return c.UnmapHost(KsScsiSrvClientRequest::MapHostRequest(Header(), lun, iqn, initiator));
    }
    CLmError remap(KsScsiSrvClient& c, int lun, const std::string& iqn, const std::string& from,
                   const std::string& to) {
        return c.RemapLun2Host(
            KsScsiSrvClientRequest::RemapHostRequest(Header(), lun, iqn, from, to));
    }
    CLmError deleteLun(KsScsiSrvClient& c, int lun, const std::string& iqn) {
        return c.DeleteLun(KsScsiSrvClientRequest::DeleteLunRequest(Header(), lun, iqn));
    }
    CLmError deleteTarget(KsScsiSrvClient& c, const std::string& iqn) {
        return c.DeleteTarget(KsScsiSrvClientRequest::DeleteTargetRequest(Header(), iqn));
    }
    // A target holding one LUN backed by `path`, granted to `initiator`.
    int exportFile(KsScsiSrvClient& c, const std::string& target, const std::string& path,
                   const std::string& initiator, std::string* serialOut = nullptr) {
        CLmError e = addTarget(c, target);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        std::string serial;
        int lun = -1;
        e = createLun(c, target, KsScsiServer::BStorHwSnap, HwProps(target, path), serial, lun);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        e = mapHost(c, lun, target, initiator);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        if (serialOut != nullptr)
            *serialOut = serial;
        return lun;
    }
    std::vector<std::string> listLuns(KsScsiSrvClient& c, const std::string& iqn) {
        std::vector<std::string> lines;
        CLmError e = c.ListLuns("llt", " -h storage-a -llt -ti " + iqn, lines);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return lines;
    }

    // The mount host's view: the targets an initiator of that name may log in to.
    std::string discover(const std::string& initiator) {
        return RunTool({"iscsi-ls", "-i", initiator, "-s", tgtd_.portal()}).out;
    }
    bool sees(const std::string& initiator, const std::string& target) {
        return discover(initiator).find("Target:" + target + " ") != std::string::npos;
    }
    bool readsCapacity(const std::string& initiator, const std::string& target, int lun) {
        return RunTool({"iscsi-readcapacity16", "-i", initiator,
                        tgtd_.portal() + "/" + target + "/" + std::to_string(lun)})
            .ok();
    }
    bool inquires(const std::string& initiator, const std::string& target, int lun) {
        return RunTool({"iscsi-inq", "-i", initiator,
                        tgtd_.portal() + "/" + target + "/" + std::to_string(lun)})
            .ok();
    }

    // An initiator holding a session with I/O going, for at most `seconds`.
    pid_t startSession(const std::string& initiator, const std::string& target, int lun,
                       int seconds = 8) {
        std::vector<std::string> args{"/usr/bin/iscsi-perf",
                                      "-i",
                                      initiator,
                                      "-t",
                                      std::to_string(seconds),
                                      "-x",
                                      "0",
                                      tgtd_.portal() + "/" + target + "/" + std::to_string(lun)};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
            background_.push_back(pid);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Polls tgt until the initiator has (or no longer has) a session on the target.
    bool waitForSession(const std::string& initiator, bool present, int ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            bool has = tgtd_.show().find("Initiator: " + initiator + " ") != std::string::npos;
            if (has == present)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string root_;
    Tgtd tgtd_;
    std::vector<pid_t> background_;
};

}  // namespace tgtfix
