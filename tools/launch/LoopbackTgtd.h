// A private tgtd on loopback, for the demo, the tests and the benchmarks: its
// portal on a free port of 127.0.0.1 and a control port no other tgtd uses, so
// that it meets no other tgtd on this machine. It counts as started once its
// control socket answers with its own portal (tgtd that cannot bind the portal
// it was given runs on with its default ones, and a second tgtd on a control
// port gives up only after the first has answered for it) and the portal
// accepts connections. A start that lost a port to someone else is tried
// again. It is stopped by its PID with SIGKILL (tgtd ignores SIGTERM), reaped,
// and the socket files it made are removed.
//
// Header only, so that test fixtures can use it without a library of their own.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FindProgram.h"
#include "LoopbackPorts.h"
#include "TgtControlPort.h"
#include "TiedChild.h"
#include "os/ProcessRunner.h"

namespace ksso {
namespace launch {

struct LoopbackTgtdOptions {
    std::string tgtd = "tgtd";      // a path, or a name looked up as FindProgram does
    std::string tgtadm = "tgtadm";  // the same
    std::string logFile = "/dev/null";
    std::chrono::milliseconds readyWait{10000};  // per attempt
    int attempts = 8;  // a port taken between our choice and tgtd's bind means another try
};

class LoopbackTgtd {
public:
    LoopbackTgtd() = default;
    ~LoopbackTgtd() { Stop(); }
    LoopbackTgtd(const LoopbackTgtd&) = delete;
    LoopbackTgtd& operator=(const LoopbackTgtd&) = delete;

    // On ports chosen free.
    bool Start(const LoopbackTgtdOptions& options, std::string& error) {
        Stop();
        std::string tgtd;
        if (!FindPrograms(options, tgtd, error))
            return false;
        std::mt19937 random(std::random_device{}());
        std::string problem =
            "no attempt was made (attempts is " + std::to_string(options.attempts) + ")";
        for (int attempt = 0; attempt < options.attempts; ++attempt) {
            port_ = FreeLoopbackPort();
            controlPort_ = FreeControlPort(random);
            if (port_ == 0 || controlPort_ == 0) {
                problem = port_ == 0 ? "the kernel has no free port on 127.0.0.1"
                                     : "every control port drawn has tgtd's socket files in "
                                       "/var/run/tgtd (remove those of tgtd that no longer run)";
                continue;
            }
            const Outcome outcome = Launch(tgtd, options, problem);
            if (outcome == Outcome::Ready)
                return true;
            if (outcome == Outcome::Failed) {
                error = "could not start a private tgtd: " + problem;
                return false;
            }
        }
        error = "could not start a private tgtd: " + problem + "; each of the " +
                std::to_string(options.attempts) +
                " attempts lost a port to another program: try again";
        return false;
    }

    // On the given ports, as an administrator starts tgtd again.
    bool StartOn(int port, int controlPort, const LoopbackTgtdOptions& options,
                 std::string& error) {
        Stop();
        std::string tgtd;
        if (!FindPrograms(options, tgtd, error))
            return false;
        port_ = port;
        controlPort_ = controlPort;
        std::string problem =
            "no attempt was made (attempts is " + std::to_string(options.attempts) + ")";
        for (int attempt = 0; attempt < options.attempts; ++attempt) {
            if (attempt > 0)
                Pause(std::chrono::milliseconds(50));  // the former holder of a port letting go
            const Outcome outcome = Launch(tgtd, options, problem);
            if (outcome == Outcome::Ready)
                return true;
            if (outcome == Outcome::Failed)
                break;
        }
        error = "could not start tgtd on " + portal() + ", control port " +
                std::to_string(controlPort_) + ": " + problem +
                " (stop what holds the port, or start it on free ports)";
        return false;
    }

    // SIGKILL by PID, reaped, and its socket files removed when it made them.
    // Idempotent.
    void Stop() {
        if (pid_ <= 0)
            return;
        // Ours when our tgtd holds the lock now, or held it (it answered for
        // its portal) and nobody has taken it since it died.
        const pid_t holder = ControlLockHolder(controlPort_);
        const bool ownFiles = holder == pid_ || (holder == 0 && answered_);
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        answered_ = false;
        if (ownFiles)
            RemoveControlFiles(controlPort_);
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    const std::string& tgtadm() const { return tgtadm_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // PortTaken: worth another attempt. Failed: another attempt fares no better.
    enum class Outcome { Ready, PortTaken, Failed };

    bool FindPrograms(const LoopbackTgtdOptions& options, std::string& tgtd, std::string& error) {
        tgtd = FindProgram(options.tgtd);
        tgtadm_ = FindProgram(options.tgtadm);
        if (!tgtd.empty() && !tgtadm_.empty())
            return true;
        error = "cannot start a private tgtd: " + (tgtd.empty() ? options.tgtd : options.tgtadm) +
                " is not installed (bash scripts/setup installs tgt)";
        return false;
    }

    Outcome Launch(const std::string& tgtd, const LoopbackTgtdOptions& options,
                   std::string& problem) {
        answered_ = false;
        const int log =
            ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            problem = "cannot open its log file " + options.logFile + ": " + std::strerror(errno);
            return Outcome::Failed;
        }
        const std::string control = std::to_string(controlPort_);
        // One I/O thread per LUN: tgt's default of 16 per LUN adds up to the
        // machine's limit on threads when tests with many LUNs run side by side.
        pid_ = StartTied({tgtd, "-f", "--iscsi", "portal=" + portal(), "--control-port", control,
                          "--nr_iothreads", "1"},
                         log, problem);
        ::close(log);
        if (pid_ < 0)
            return Outcome::Failed;

        const auto deadline = std::chrono::steady_clock::now() + options.readyWait;
        for (;;) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // most likely another tgtd holds the control port
                problem = "tgtd exited at once on " + portal() + ", control port " + control +
                          LastWords(options.logFile);
                return Outcome::PortTaken;
            }
            os::RunOptions quick;
            quick.timeout = std::chrono::milliseconds(2000);
            const os::RunResult shown = os::RunProcess(
                {tgtadm_, "-C", control, "--lld", "iscsi", "--op", "show", "--mode", "portal"},
                quick);
            if (shown.ok()) {
                if (shown.out.find("Portal: " + portal() + ",") == std::string::npos) {
                    problem = "control port " + control + " answers without the portal " +
                              portal() + ": the port was taken, or another tgtd answers there";
                    Stop();
                    return Outcome::PortTaken;
                }
                answered_ = true;
                if (AcceptsConnections(port_))
                    return Outcome::Ready;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                problem = "tgtd did not answer on control port " + control +
                          " and accept connections on " + portal() + " within " +
                          std::to_string(options.readyWait.count()) + " ms (a machine this " +
                          "busy needs a longer wait)" + LastWords(options.logFile);
                Stop();
                return Outcome::Failed;
            }
            Pause(std::chrono::milliseconds(10));
        }
    }

    // The end of tgtd's log, for the error text.
    static std::string LastWords(const std::string& logFile) {
        std::ifstream in(logFile);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > 400)
            text = text.substr(text.size() - 400);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text.empty() ? std::string() : "; its log (" + logFile + ") ends: " + text;
    }

    static void Pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

    pid_t pid_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::string tgtadm_;
    bool answered_ = false;  // it answered for its own portal: the control port's files are its
};

}  // namespace launch
}  // namespace ksso
