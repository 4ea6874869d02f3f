#include "PrivateTgtd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "os/ProcessRunner.h"

namespace stress {

namespace {

constexpr const char* kTgtd = "/usr/sbin/tgtd";
constexpr int kStartAttempts = 8;
// tgtd answers within milliseconds; each try is one tgtadm run, so this is a
// few seconds at most and no sleep is needed between tries.
constexpr int kReadyTries = 2000;

int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

bool PrivateTgtd::Available() {
    return ::access(kTgtd, X_OK) == 0 && ::access(Tgtadm(), X_OK) == 0;
}

bool PrivateTgtd::tgtadm(const std::vector<std::string>& args, std::string& out) const {
    std::vector<std::string> argv{Tgtadm(), "-C", std::to_string(controlPort_), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    ksso::os::RunResult r = ksso::os::RunProcess(argv, options);
    out = r.out + r.err;
    return r.ok();
}

bool PrivateTgtd::start(std::string& error) {
    std::mt19937 random(
        static_cast<unsigned>(::getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = FreeLoopbackPort();
        // Control ports are lock files, not sockets: a taken one makes tgtd
        // fail at once, and the next attempt takes another.
        controlPort_ = 20000 + static_cast<int>(random() % 10000);
        if (port_ != 0 && launch(error))
            return true;
    }
    return false;
}

bool PrivateTgtd::restart(std::string& error) {
    kill();
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (launch(error))
            return true;
    }
    return false;
}

bool PrivateTgtd::launch(std::string& error) {
    const std::string portalOption = "portal=" + portal();
    const std::string control = std::to_string(controlPort_);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Dies with the test, even when the test itself is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // One I/O thread per LUN instead of 16: our LUNs see no I/O to speak
        // of, and threads are process ids, which a busy machine can run out of.
        ::execl(kTgtd, kTgtd, "-f", "--iscsi", portalOption.c_str(), "--control-port",
                control.c_str(), "--nr_iothreads", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    std::string out;
    for (int i = 0; i < kReadyTries; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error = "tgtd exited at start (port " + std::to_string(port_) + ", control port " +
                    control + "); see " + logFile_;
            return false;
        }
        // Answers on our control port only count when they name our portal:
        // another tgtd may hold that port until ours gives up on it.
        if (tgtadm({"--op", "show", "--mode", "portal"}, out)) {
            if (out.find("Portal: " + this->portal() + ",") != std::string::npos)
                return true;
            error = "another tgtd answers on control port " + control;
            kill();
            return false;
        }
    }
    error = "tgtd does not answer on control port " + control + ": " + out;
    kill();
    return false;
}

void PrivateTgtd::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace stress
