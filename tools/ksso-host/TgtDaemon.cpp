/*
 * Runs a tgtd child process on loopback and ends it again. Start resolves both programs, then on
 * each attempt draws a port and a control number, spawns the daemon and polls until tgtadm gets an
 * answer and the port accepts a connection. An early exit or a silent daemon leads to another
 * attempt with new numbers, while a failed fork ends Start at once. The state shared by Start and
 * Stop is pid_: above zero, it names a child still to be killed and reaped.
 */
#include "TgtDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "AtomicFile.h"
#include "os/ProcessRunner.h"

extern char** environ;

namespace ksso {
namespace harness {

namespace {

// A directory with search permission also passes access with X_OK, so the regular-file test is
// what keeps it out.
bool IsExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A port the kernel has just handed out on 127.0.0.1, released for tgtd to take.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The zeroed sin_port makes bind choose a free port, and getsockname then writes the chosen
    // number back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Stays 0 when bind or getsockname fails; Start takes that as no port and moves on to the next
    // attempt.
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void PauseBriefly() {
    timespec t{0, 10 * 1000 * 1000};  // between readiness probes
    ::nanosleep(&t, nullptr);
}

std::string Tail(const std::string& path) {
    std::string text, why;
    if (!ReadWholeFile(path, text, why))
        return "";
    // Cut first, trimmed second: a 1000-byte log loses its first 600 bytes, and trailing blanks
    // then shorten the rest below 400.
    if (text.size() > 400)
        text = text.substr(text.size() - 400);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Starts the program in a process group of its own (a Ctrl-C at the terminal
// reaches us, and we stop it), with its output in `log`, and tied to our life:
// should we die without stopping it, the kernel kills it.
pid_t SpawnTied(const std::string& program, std::vector<char*>& argv, const std::string& log) {
    // Read before the fork, because the child compares it with getppid to notice that its parent
    // has already gone.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);  // we died before the line above took effect
    ::setpgid(0, 0);
    // A blocked signal mask and ignored signals survive exec, so both are reset here or tgtd would
    // inherit ours.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(sig, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A failure here or in execve reaches the parent only as exit code 127, which Start's waitpid
    // treats as an early exit and answers with another attempt.
    if (in < 0 || out < 0)
        ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
}

}  // namespace

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return IsExecutable(name) ? name : "";
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    // With PATH unset, dirs is ":/usr/sbin:/sbin", 16 characters: the empty entry at 0 is skipped,
    // then come 1 to 10 and 11 to 16, and start becomes 17, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && IsExecutable(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

bool TgtDaemon::Start(const TgtDaemonOptions& options, std::string& error) {
    // Reaps a daemon from an earlier Start before pid_ is overwritten, since its PID would
    // otherwise be lost.
    Stop();
    std::string tgtd = FindProgram(options.tgtd);
    tgtadm_ = FindProgram(options.tgtadm);
    if (tgtd.empty() || tgtadm_.empty()) {
        error = "tgtd or tgtadm is not installed (bash scripts/setup installs tgt)";
        return false;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    // tgtd names its control socket after this number; tgt's tools take 0 to 32767.
    std::uniform_int_distribution<int> controlPorts(20000, 32767);
    std::string lastProblem = "no attempt made";
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        int port = FreeLoopbackPort();
        int control = controlPorts(random);
        if (port == 0) {
            lastProblem = "no free port on 127.0.0.1";
            continue;
        }
        std::vector<std::string> args = {tgtd, "-f", "--iscsi",
                                         "portal=127.0.0.1:" + std::to_string(port),
                                         "--control-port", std::to_string(control),
                                         // One I/O thread per LUN: tgt's default of many per
                                         // LUN adds up when tests run side by side.
                                         "--nr_iothreads", "1"};
        // These pointers reach into the strings of args, so args must stay unchanged until the
        // fork has copied them.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = SpawnTied(tgtd, argv, options.logFile);
        if (pid < 0) {
            error = "cannot start " + tgtd + ": " + std::strerror(errno);
            return false;
        }
        pid_ = pid;
        port_ = port;
        controlPort_ = control;

        // Each attempt gets the full wait: 8 attempts of 10000 ms can take about 80 seconds. The
        // deadline is tested only between probes, so a slow probe can overrun it.
        auto deadline = std::chrono::steady_clock::now() + options.readyWait;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                // waitpid has reaped the child, so the PID may be reused; clearing it keeps Stop
                // from signalling a stranger.
                pid_ = -1;
                break;
            }
            os::RunOptions quick;
            quick.timeout = std::chrono::milliseconds(2000);
            if (os::RunProcess(
                    {tgtadm_, "-C", std::to_string(controlPort_), "--op", "show", "--mode", "sys"},
                    quick)
                    .ok() &&
                Accepts(port_))
                return true;
            PauseBriefly();
        }
        if (exited) {
            // Most likely the port or the control port was taken meanwhile.
            lastProblem = "tgtd exited at once: " + Tail(options.logFile);
            continue;
        }
        Stop();
        lastProblem =
            "tgtd did not answer within " + std::to_string(options.readyWait.count()) + " ms";
    }
    error = "could not start a private tgtd: " + lastProblem;
    return false;
}

void TgtDaemon::Stop() {
    // Also guards the kill below, where 0 would signal our own process group and -1 every process
    // we may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace harness
}  // namespace ksso
