// A private tgtd on loopback for one test, a configuration and state directory
// of its own, and the ways an administrator (tgtadm show) and a mount host
// (libiscsi's tools) look at what the service client set up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/launch/LoopbackTgtd.h"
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
    return ksso::launch::FreeLoopbackPort();
}

inline bool Listens(int port) {
    return ksso::launch::AcceptsConnections(port);
}

// tgtd ignores SIGTERM, so it is stopped with SIGKILL, by PID.
inline void KillPid(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // no-op for a process that is not our child
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A service request that must succeed, with its error text when it does not.
#define EXPECT_OK(e)                                     \
    do {                                                 \
        CLmError err_ = (e);                             \
        EXPECT_FALSE(err_.IsError()) << err_.AsString(); \
    } while (0)
#define ASSERT_OK(e)                                     \
    do {                                                 \
        CLmError err_ = (e);                             \
        ASSERT_FALSE(err_.IsError()) << err_.AsString(); \
    } while (0)

// Backing-store property strings as the mappers build them.
inline std::string DevProps(const std::string& target, const std::string& uuid) {
    return " -h storage-a -ti " + target + " -ssid " + uuid + " -sp KsPM -dtype mbr";
}
inline std::string HwProps(const std::string& target, const std::string& path) {
    return " -h storage-a -ti " + target + " -path " + path + " -sp KsPM -dtype raw -vtype disk";
}

// A control port in tgt's range (1 to 32767) that no tgtd uses, for this test alone.
inline int RandomControlPort() {
    thread_local std::mt19937 rng(std::random_device{}());
    return ksso::launch::FreeControlPort(rng);
}

// The tests' private tgtd (tools/launch/LoopbackTgtd.h): ready once its
// control socket answers for its portal and the portal listens; stopped by
// PID, with the socket files it made removed.
class Tgtd {
public:
    ~Tgtd() { stop(); }

    // On ports chosen free, tried again when another suite took one meanwhile.
    bool start(const std::string& logFile, std::string& why) {
        return daemon_.Start(Options(logFile), why);
    }

    // On the given ports, as after a restart.
    bool startOn(int port, int control, const std::string& logFile, std::string& why) {
        return daemon_.StartOn(port, control, Options(logFile), why);
    }

    void stop() { daemon_.Stop(); }

    int port() const { return daemon_.port(); }
    int control() const { return daemon_.controlPort(); }
    std::string portal() const { return "iscsi://" + daemon_.portal(); }

    // tgt's own view, as an administrator would ask for it.
    std::string show() const {
        return RunTool({kTgtadm, "-C", std::to_string(control()), "--lld", "iscsi", "--op", "show",
                        "--mode", "target"})
            .out;
    }
    bool tgtadm(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kTgtadm, "-C", std::to_string(control()), "--lld", "iscsi"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv).ok();
    }

private:
    static ksso::launch::LoopbackTgtdOptions Options(const std::string& logFile) {
        ksso::launch::LoopbackTgtdOptions options;
        options.tgtd = kTgtd;
        options.tgtadm = kTgtadm;
        options.logFile = logFile;
        return options;
    }

    ksso::launch::LoopbackTgtd daemon_;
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
          << "sTgtadm = " << tgtadm
          << "\n"
          // A stand-in tgtadm sees only what is sent through it.
          << (tgtadm != kTgtadm ? "sTgtTransport = tgtadm\n" : "")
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
    // Ended as the plug-in ends its calls: a grant is final once the
    // connection's requests end.
    CLmError mapHost(KsScsiSrvClient& c, int lun, const std::string& iqn,
                     const std::string& initiator) {
        CLmError e =
            c.MapHost(KsScsiSrvClientRequest::MapHostRequest(Header(), lun, iqn, initiator));
        return e.IsError() ? e : c.EndRequests();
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

    // A program of the test's own in the background, output dropped; ended
    // by its PID in TearDown.
    pid_t spawn(const std::vector<std::string>& args) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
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

    // An initiator holding a session with I/O going, for at most `seconds`.
    pid_t startSession(const std::string& initiator, const std::string& target, int lun,
                       int seconds = 8) {
        return spawn({"/usr/bin/iscsi-perf", "-i", initiator, "-t", std::to_string(seconds), "-x",
                      "0", tgtd_.portal() + "/" + target + "/" + std::to_string(lun)});
    }

    // tgtd killed and started again on the same ports: it has forgotten everything.
    void restartTgtd() {
        tgtd_.stop();
        std::string why;
        ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
    }
    CLmError start(KsScsiSrvClient& c) {
        return c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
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

// CHAP: a chap.ini of the test's own, whose accounts the backend binds to the
// targets it grants, and libiscsi logging in with or without an account
// (LIBISCSI_CHAP_* in its environment, off its command line).
namespace tgtchap {

const std::string kHostA = "iqn.2026-12.com.example:host-a";
const std::string kHostB = "iqn.2026-12.com.example:host-b";
const std::string kSecretA = "host-a-secret-0123";
const std::string kSecretB = "host-b-secret-4567";
const std::string kStorageSecret = "storage-secret-89ab";
const std::string kTarget = "iqn.2026-12.com.example:chap-t1";

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One account of chap.ini; `targetSecret` set: mutual CHAP.
inline std::string Client(int n, const std::string& iqn, const std::string& user,
                          const std::string& secret, const std::string& targetUser = "",
                          const std::string& targetSecret = "") {
    std::string s = "[client " + std::to_string(n) + "]\ninitiator_iqn = " + iqn +
                    "\nuser = " + user + "\nsecret = " + secret + "\n";
    if (!targetUser.empty())
        s += "target_user = " + targetUser + "\ntarget_secret = " + targetSecret + "\n";
    return s;
}

class ChapEnv : public tgtfix::TgtEnv {
protected:
    void SetUp() override {
        TgtEnv::SetUp();
        // Everything at debug to a file, so that the test can read it.
        writeRegistry("[Log]\nsLogFile = " + logFile() + "\nnLogLevel = 3\n");
    }

    std::string logFile() const { return root_ + "/ksso.log"; }
    std::string log() const { return Slurp(logFile()); }

    void writeChap(const std::string& text) {
        const std::string path = root_ + "/chap.ini";
        ::unlink(path.c_str());
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    // A login of `initiator` to LUN `lun` of the target, with these CHAP
    // settings of libiscsi (LIBISCSI_CHAP_*): whether it read the LUN.
    bool reads(const std::string& initiator, const std::vector<std::string>& chap, int lun = 1,
               const std::string& target = kTarget) {
        ksso::os::RunOptions options;
        options.timeout = std::chrono::milliseconds(10000);
        options.environment = chap;
        return ksso::os::RunProcess({"iscsi-readcapacity16", "-i", initiator,
                                     tgtd_.portal() + "/" + target + "/" + std::to_string(lun)},
                                    options)
            .ok();
    }
    static std::vector<std::string> As(const std::string& user, const std::string& secret) {
        return {"LIBISCSI_CHAP_USERNAME=" + user, "LIBISCSI_CHAP_PASSWORD=" + secret};
    }

    // The target and a LUN in it, connected, for the grant a test is about.
    int lunToGrant(KsScsiSrvClient& c) {
        connect(c);
        EXPECT_OK(addTarget(c, kTarget));
        std::string serial;
        int lun = -1;
        EXPECT_OK(createLun(c, kTarget, KsScsiServer::BStorHwSnap,
                            tgtfix::HwProps(kTarget, image("a.img")), serial, lun));
        return lun;
    }

    std::string accounts() const {
        return tgtfix::RunTool({tgtfix::kTgtadm, "-C", std::to_string(tgtd_.control()), "--lld",
                                "iscsi", "--op", "show", "--mode", "account"})
            .out;
    }

    // Every file under the state directory, with its path.
    std::string stateFiles() const {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(stateDir()))
            if (e.is_regular_file())
                all += e.path().string() + ":\n" + Slurp(e.path().string()) + "\n";
        return all;
    }
};

}  // namespace tgtchap
