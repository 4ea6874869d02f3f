#include "Demo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "AtomicFile.h"
#include "HostOSUtil.h"
#include "Run.h"
#include "SnapInfo.h"
#include "SnapshotSet.h"
#include "TgtDaemon.h"
#include "os/ProcessRunner.h"

namespace ksso {
namespace harness {

namespace {

constexpr int kSteps = 9;
constexpr const char* kDemoMountIqn = "iqn.2026-12.com.example:demo-mount-host";
constexpr const char* kOtherIqn = "iqn.2026-12.com.example:another-host";
constexpr int kMountHostId = 7;
constexpr int kStorageHostId = 3;
constexpr long long kSnapshotId = 1001;
constexpr off_t kSnapshotSize = 64LL * 1024 * 1024;
// A first build of the guest image downloads about 71 MB.
constexpr std::chrono::seconds kGuestImageLimit{600};
constexpr std::chrono::seconds kGuestRunLimit{180};
constexpr const char* kGuestSet = "/ksso/granted.json";

using Clock = std::chrono::steady_clock;

std::atomic<int> g_signal{0};
std::atomic<pid_t> g_child{0};

extern "C" void OnSignal(int sig) {
    g_signal = sig;
    pid_t child = g_child;
    if (child > 0)
        ::kill(child, sig);
}

// A program the demo starts and watches itself rather than through RunProcess:
// its output is narrated as it comes, and a Ctrl-C must stop it at once, by its
// PID. It runs in a process group of its own (stopped as a whole, and out of
// the terminal's reach, so that the Ctrl-C is ours to handle), with stdin from
// /dev/null and stdout and stderr in one pipe, tied to our life, and within a
// time limit.
class Helper {
public:
    enum class Event { Line, End, TimedOut, Interrupted };

    Helper() = default;
    ~Helper() { Stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // argv[0] is a path.
    bool Start(const std::vector<std::string>& argv, std::chrono::seconds limit,
               std::string& error);
    // The next line of output without its line end, or why there is none.
    Event Next(std::string& line);
    // Once the output has ended: reaps the program and answers its exit code,
    // or -1 when the time limit or a signal made us stop it.
    int Finish();
    // SIGKILL to the group, and the program reaped with all it ran. Idempotent.
    void Stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    void EndGroup(int* status);
    void CloseOutput() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    Clock::time_point deadline_{};
};

bool Helper::Start(const std::vector<std::string>& argv, std::chrono::seconds limit,
                   std::string& error) {
    Stop();
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);  // we died before the line above took effect
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            ::signal(sig, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0)
            ::_exit(127);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // here too, so that a Stop right after this finds the group
    ::close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
    pending_.clear();
    deadline_ = Clock::now() + limit;
    return true;
}

Helper::Event Helper::Next(std::string& line) {
    constexpr size_t kLongestLine = 64 * 1024;
    for (;;) {
        if (g_signal != 0)
            return Event::Interrupted;
        size_t end = pending_.find('\n');
        if (end != std::string::npos || pending_.size() >= kLongestLine ||
            (fd_ < 0 && !pending_.empty())) {
            end = std::min(end, pending_.size());
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            return Event::Line;
        }
        if (fd_ < 0)
            return Event::End;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0)
            return Event::TimedOut;
        // Short slices: a signal that lands just before poll is seen soon all the same.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250))) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0)
            pending_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            CloseOutput();
    }
}

int Helper::Finish() {
    while (pid_ > 0) {
        // Seen exited but not reaped yet, so that its PID, the group's id, is
        // still ours when we end what is left of the group.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) {
            int status = 0;
            EndGroup(&status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            break;
        }
        if (g_signal != 0 || Clock::now() >= deadline_) {
            Stop();
            break;
        }
        timespec t{0, 10 * 1000 * 1000};  // it has closed its output and is about to exit
        ::nanosleep(&t, nullptr);
    }
    CloseOutput();
    return -1;
}

void Helper::Stop() {
    if (pid_ > 0)
        EndGroup(nullptr);
    CloseOutput();
}

void Helper::EndGroup(int* status) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr)
        *status = s;
    // The rest of the group was handed to us (we are the subreaper) as their
    // parents died; they die of the SIGKILL at once.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        pid_t r = ::waitpid(-pid_, nullptr, WNOHANG);
        if (r < 0 && errno != EINTR)
            break;  // none left
        if (r == 0) {
            timespec t{0, 5 * 1000 * 1000};
            ::nanosleep(&t, nullptr);
        }
    }
    pid_ = -1;
    CloseOutput();
}

// Everything the demo made, for the steps and for the clean-up.
struct Demo {
    explicit Demo(std::ostream& o) : out(o) {}
    std::ostream& out;
    std::string dir;
    std::string snapshotFile;
    std::string marker;
    std::string setFile;
    std::string configDir;
    std::string plugin;
    std::string reader;
    std::string iscsiLs;
    std::string iscsiadm;
    std::string mountIqn = kDemoMountIqn;
    bool realMountHost = false;
    // The mount host as a QEMU guest: guest-image.sh and guest-run.sh from the
    // source tree's tests/vm, the image kept in the build folder.
    std::string noGuest;  // why there can be none here; empty: there can
    std::string bash;
    std::string guestScripts;
    std::string guestImage;
    Helper guest;  // the image build, then the guest
    std::string guestName;
    bool mountHostReleased = false;  // the mount host logged off in step 8 already
    TgtDaemon tgtd;
};

// Both flush: the narration is read as it happens, also from a file or a pipe.
void Step(Demo& d, int n, const std::string& title) {
    d.out << "\n== Step " << n << " of " << kSteps << ": " << title << " ==\n";
    d.out.flush();
}

void Say(Demo& d, const std::string& text) {
    d.out << text << "\n";
    d.out.flush();
}

std::string Indent(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// As a shell would need it, for showing commands a person can copy.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./:=,+@%") == std::string::npos)
        return arg;
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command and shows it the way a person would type it, with its output.
os::RunResult Show(Demo& d, const std::vector<std::string>& argv) {
    std::string line = "$";
    for (const auto& a : argv)
        line += " " + Quoted(a);
    d.out << line << "\n";
    os::RunOptions options;
    options.timeout = std::chrono::milliseconds(20000);
    os::RunResult r = os::RunProcess(argv, options);
    d.out << Indent(r.out) << Indent(r.err);
    if (!r.started)
        d.out << "    (could not run: " << r.error << ")\n";
    else if (r.timedOut)
        d.out << "    (stopped after 20 s)\n";
    else
        d.out << "    (exit " << r.exitCode << ")\n";
    d.out.flush();
    return r;
}

int HostRun(Demo& d, Command command, bool targetSide, const std::string& initiatorName) {
    Options o;
    o.command = command;
    o.snapshots = d.setFile;
    o.targetSide = targetSide;
    o.plugin = d.plugin;
    o.initiatorName = initiatorName;
    if (!d.iscsiadm.empty())
        o.iscsiadm = d.iscsiadm;
    d.out << "$ ksso-host " << (command == Command::Map ? "map" : "unmap") << " --snapshots "
          << d.setFile << (targetSide ? " --target-side" : "")
          << (initiatorName.empty() ? "" : " --initiator-name " + initiatorName) << "\n";
    d.out.flush();
    int rc = RunRequest(o, d.plugin, d.out, d.out);
    d.out << "(exit " << rc << ")\n";
    d.out.flush();
    return rc;
}

bool KernelHasIscsi() {
    struct stat st {};
    return ::stat("/sys/class/iscsi_transport/tcp", &st) == 0;
}

std::string OwnExecutable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string OwnDirectory() {
    std::string path = OwnExecutable();
    return path.empty() ? "." : path.substr(0, path.rfind('/'));
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MakeSnapshot(Demo& d, std::string& error) {
    int fd = ::open(d.snapshotFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = d.snapshotFile + ": " + std::strerror(errno);
        return false;
    }
    std::string sector = d.marker;
    sector.resize(512, '\0');
    bool ok = ::write(fd, sector.data(), sector.size()) == static_cast<ssize_t>(sector.size()) &&
              ::ftruncate(fd, kSnapshotSize) == 0;
    if (!ok)
        error = d.snapshotFile + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

bool WriteConfig(Demo& d, std::string& error) {
    if (::mkdir(d.configDir.c_str(), 0755) != 0 || ::mkdir((d.dir + "/state").c_str(), 0755) != 0 ||
        ::mkdir((d.dir + "/devsnaps").c_str(), 0755) != 0) {
        error = std::string("cannot make the configuration folders: ") + std::strerror(errno);
        return false;
    }
    std::string registry =
        "[Platform]\n"
        "sPhysicalMachine = demo-storage-host\n"
        "[ScsiTarget]\n"
        "sTgtadm = " +
        d.tgtd.tgtadm() +
        "\n"
        "nTgtControlPort = " +
        std::to_string(d.tgtd.controlPort()) +
        "\n"
        "sTgtdCommand =\n"
        "sDevSnapDir = " +
        d.dir +
        "/devsnaps\n"
        "sStateDir = " +
        d.dir + "/state\n";
    if (!d.iscsiadm.empty())
        registry += "[Initiator]\nsIscsiadm = " + d.iscsiadm + "\n";
    std::string clients = "[client " + std::to_string(kMountHostId) +
                          "]\n"
                          "hostname = 127.0.0.1\n"
                          "[client " +
                          std::to_string(kStorageHostId) +
                          "]\n"
                          "hostname = 127.0.0.1\n"
                          "iscsi_port = " +
                          std::to_string(d.tgtd.port()) + "\n";
    std::string why;
    if (!WriteFileAtomically(d.configDir + "/registry.ini", registry, why) ||
        !WriteFileAtomically(d.configDir + "/clients.ini", clients, why)) {
        error = why;
        return false;
    }
    d.out << "registry.ini:\n" << Indent(registry) << "clients.ini:\n" << Indent(clients);
    return true;
}

bool WriteSnapshotSet(Demo& d, std::string& error) {
    SnapshotSet set;
    SnapshotRecord r;
    r.uuid = "5e1f0c2a-demo-0001";
    r.id = kSnapshotId;
    r.engineId = 0;  // neither 1 nor 53: the hardware mapper
    r.mountHostId = kMountHostId;
    r.scsiServerHostId = kStorageHostId;
    r.mappedDevice = d.snapshotFile;
    r.clientInitiatorIQN = d.mountIqn;
    set.snapshots.push_back(r);
    if (!SaveSnapshotSet(d.setFile, set, error))
        return false;
    d.out << d.setFile << ":\n" << Indent(SerializeSnapshotSet(set));
    return true;
}

// Target IQN and LUN number as the target side wrote them into the file.
bool ReadExport(Demo& d, std::string& iqn, std::string& lun) {
    SnapshotSet set;
    std::string error;
    if (!LoadSnapshotSet(d.setFile, set, error) || set.snapshots.empty())
        return false;
    const auto& md = set.snapshots[0].metadata;
    auto t = md.find(KSSO::SM_MDT_SCSI_TARGET_IQN);
    auto p = md.find(KSSO::SM_MDT_SCSI_LUN_PROP);
    if (t == md.end() || p == md.end())
        return false;
    iqn = t->second;
    lun = p->second.substr(0, p->second.find('|'));
    return !iqn.empty() && !lun.empty();
}

std::string LunUrl(Demo& d, const std::string& iqn, const std::string& lun) {
    return "iscsi://" + d.tgtd.portal() + "/" + iqn + "/" + lun;
}

// The parts that talk to the plug-in run in child processes (RunPart), so that
// the clean-up in the parent happens whatever becomes of them.

// Steps 4 to 6: the record, the storage host's map, and who reaches the LUN.
int StorageHostMap(Demo& d) {
    Step(d, 4, "the host's snapshot record");
    std::string error;
    if (!WriteSnapshotSet(d, error)) {
        Say(d, "demo: " + error);
        return 1;
    }

    Step(d, 5, "storage host: map the snapshot to the mount host");
    Say(d,
        "The plug-in makes an iSCSI target for the snapshot, a LUN backed by its device, grants "
        "the LUN to the mount host's initiator name, and writes the target and LUN into the "
        "record's metadata.");
    if (HostRun(d, Command::Map, true, "") != 0) {
        Say(d, "demo: the target-side map failed; see the log above.");
        return 1;
    }
    std::string iqn, lun;
    if (!ReadExport(d, iqn, lun)) {
        Say(d, "demo: the map left no target or LUN in the record's metadata.");
        return 1;
    }

    Step(d, 6, "what initiators can reach");
    Say(d,
        "libiscsi, an initiator in userspace, logs in as the mount host and reads the first "
        "sector:");
    Show(d, {d.iscsiLs, "-i", d.mountIqn, "-s", "iscsi://" + d.tgtd.portal()});
    os::RunResult read =
        Show(d, {d.reader, "-i", d.mountIqn, "--expect", d.marker, LunUrl(d, iqn, lun)});
    if (!read.ok()) {
        Say(d, "demo: the mount host could not read the snapshot.");
        return 1;
    }
    Say(d, "Another initiator name is refused:");
    os::RunResult other = Show(d, {d.reader, "-i", kOtherIqn, LunUrl(d, iqn, lun)});
    if (other.exitCode != 2) {
        Say(d, "demo: another initiator was not refused.");
        return 1;
    }
    return 0;
}

// Step 7 where this machine's own kernel initiator plays the mount host.
int LocalMountHostMap(Demo& d) {
    Say(d,
        "This kernel has an iSCSI initiator: the plug-in logs in with open-iscsi and stores "
        "the block device in the record.");
    if (HostRun(d, Command::Map, false, d.mountIqn) != 0) {
        Say(d, "demo: the mount-host map failed; see the log above.");
        return 1;
    }
    return 0;
}

constexpr const char* kUnmapBothTitle = "unmap: the mount host first, then the storage host";

// Steps 8 and 9: the unmaps, and proof that nobody reaches the LUN any more.
int Unmaps(Demo& d) {
    std::string iqn, lun;
    if (!ReadExport(d, iqn, lun)) {
        Say(d, "demo: the record lost its target or LUN.");
        return 1;
    }
    if (d.realMountHost) {
        Step(d, 8, kUnmapBothTitle);
        Say(d, "The mount host lets go first: the plug-in logs off and deletes the node record.");
        if (HostRun(d, Command::Unmap, false, d.mountIqn) != 0) {
            Say(d, "demo: the mount-host unmap failed; see the log above.");
            return 1;
        }
        d.mountHostReleased = true;
    } else if (!d.mountHostReleased) {
        Step(d, 8, "storage host: unmap");
    }
    Say(d, std::string(d.mountHostReleased
                           ? "Only now, with the mount host logged off, does the storage host "
                             "take the LUN away: the plug-in"
                           : "The plug-in") +
               " revokes the grant, deletes the LUN and deletes the target.");
    if (HostRun(d, Command::Unmap, true, "") != 0) {
        Say(d, "demo: the target-side unmap failed; see the log above.");
        return 1;
    }

    Step(d, 9, "nobody reaches the snapshot any more");
    Say(d,
        "iscsi-ls finds nothing for the mount host (with no target left on tgtd at all, it "
        "reports the empty discovery as a failure), and the login to the old LUN is refused:");
    Show(d, {d.iscsiLs, "-i", d.mountIqn, "-s", "iscsi://" + d.tgtd.portal()});
    os::RunResult after = Show(d, {d.reader, "-i", d.mountIqn, LunUrl(d, iqn, lun)});
    os::RunResult targets = Show(d, {d.tgtd.tgtadm(), "-C", std::to_string(d.tgtd.controlPort()),
                                     "--op", "show", "--mode", "target"});
    if (after.exitCode != 2 || !targets.ok() || !targets.out.empty()) {
        Say(d, "demo: something is still exported.");
        return 1;
    }
    Say(d, "The mount host is refused and tgtd holds no target.");
    return 0;
}

void SayMountHostSkipped(Demo& d, const std::string& why) {
    Say(d,
        "This machine's kernel has no iSCSI transport (/sys/class/iscsi_transport/tcp is "
        "missing), so open-iscsi cannot log in here, and no virtual machine can stand in for "
        "the mount host: " +
            why +
            ". This step is skipped. On a real mount host the same file goes on with\n"
            "    ksso-host map --snapshots FILE      (logs in, stores /dev/sdX as mappedDevice)\n"
            "    ksso-host unmap --snapshots FILE    (logs off, deletes the node record)\n"
            "libiscsi played the mount host in step 6 instead.");
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line = "$";
    for (const auto& a : argv)
        line += " " + Quoted(a);
    return line;
}

enum class GuestOutcome { Done, Failed, Skipped, Interrupted };

// Builds the guest image (or finds it built); Skipped when it cannot be built.
GuestOutcome BuildGuestImage(Demo& d) {
    std::vector<std::string> argv = {d.bash, d.guestScripts + "/guest-image.sh", d.guestImage};
    Say(d, CommandLine(argv));
    std::string error;
    d.guestName = "guest-image.sh";
    if (!d.guest.Start(argv, kGuestImageLimit, error)) {
        SayMountHostSkipped(d, "the guest image could not be built (" + error + ")");
        return GuestOutcome::Skipped;
    }
    std::string line;
    Helper::Event e;
    while ((e = d.guest.Next(line)) == Helper::Event::Line) {
        d.out << "    " << line << "\n";
        d.out.flush();
    }
    if (e == Helper::Event::Interrupted)
        return GuestOutcome::Interrupted;
    int rc = e == Helper::Event::End ? d.guest.Finish() : -1;
    if (g_signal != 0)
        return GuestOutcome::Interrupted;
    d.guest.Stop();
    if (rc != 0) {
        Say(d, rc < 0 ? "    (stopped after " + std::to_string(kGuestImageLimit.count()) + " s)"
                      : "    (exit " + std::to_string(rc) + ")");
        SayMountHostSkipped(d, "the guest image could not be built (see above)");
        return GuestOutcome::Skipped;
    }
    return GuestOutcome::Done;
}

// What the guest reported on its console, as far as it got.
struct GuestReport {
    std::vector<std::string> console;
    std::string section;  // the @@BEGIN section we are in
    std::string body;
    std::string problem;  // the first thing that went wrong
    std::string sessions, nodes, nodeFiles;
    bool done = false;
    void Fail(const std::string& what) {
        if (problem.empty())
            problem = what;
    }
};

// The single record of a snapshot-set file the guest printed; false if it is none.
bool GuestRecord(const std::string& text, SnapshotRecord& record) {
    SnapshotSet set;
    std::string error;
    if (!ParseSnapshotSet(text, "the guest's " + std::string(kGuestSet), set, error) ||
        set.snapshots.size() != 1)
        return false;
    record = set.snapshots[0];
    return true;
}

// One line of the guest's console: shown when it is the guest's ksso-host
// speaking, told in words when it is one of guest-init.sh's reports.
void OnGuestLine(Demo& d, GuestReport& g, const std::string& line) {
    g.console.push_back(line);
    auto word = [&](size_t n) {  // the n-th word of the line, counting from 0
        size_t at = 0;
        for (size_t i = 0; i < n && at != std::string::npos; ++i) {
            at = line.find(' ', at);
            if (at != std::string::npos)
                at = line.find_first_not_of(' ', at);
        }
        if (at == std::string::npos)
            return std::string();
        return line.substr(at, line.find(' ', at) - at);
    };
    auto rest = [&](size_t n) {  // the line from its n-th word on
        std::string w = word(n);
        size_t at = 0;
        for (size_t i = 0; i < n; ++i)
            at = line.find_first_not_of(' ', line.find(' ', at));
        return w.empty() ? std::string() : line.substr(at);
    };

    if (!g.section.empty() && line != "@@END " + g.section) {
        if (g.section == "map-log" || g.section == "unmap-log")
            d.out << "    " << line << "\n";
        else
            g.body += line + "\n";
        d.out.flush();
        return;
    }
    const std::string tag = word(0);
    if (tag == "guest-run:" && word(1) == "QEMU") {
        d.guestName = "QEMU";
        Say(d, "QEMU pid " + word(3) +
                   " boots the guest: its kernel, the iSCSI modules, then iscsid.");
        if (word(3) != std::to_string(d.guest.pid()))
            g.Fail("guest-run.sh did not hand its process over to QEMU");
    } else if (tag == "@@BEGIN") {
        g.section = word(1);
        g.body.clear();
        if (g.section == "map-log") {
            Say(d,
                "The guest's ksso-host maps the record on the mount-host side: the plug-in "
                "discovers the target at 10.0.2.100:3260, logs in with iscsiadm through a node "
                "record for that portal, and finds the target's disk in sysfs. The guest's own "
                "lines:");
            Say(d, std::string("guest# ksso-host map --snapshots ") + kGuestSet);
        } else if (g.section == "unmap-log") {
            Step(d, 8, kUnmapBothTitle);
            d.mountHostReleased = true;
            Say(d,
                "The mount host lets go first: the plug-in logs off the target and deletes the "
                "node record.");
            Say(d, std::string("guest# ksso-host unmap --snapshots ") + kGuestSet);
        }
    } else if (tag == "@@END") {
        SnapshotRecord r;
        if (g.section == "map-file") {
            if (!GuestRecord(g.body, r)) {
                g.Fail("the guest's record file after the map is unreadable");
            } else {
                Say(d,
                    "The plug-in stored " + (r.mappedDevice.empty() ? "nothing" : r.mappedDevice) +
                        " as the record's mappedDevice (status " + std::to_string(r.status) + ").");
                if (r.status != 12 || r.mappedDevice.compare(0, 7, "/dev/sd") != 0)
                    g.Fail("the map left status " + std::to_string(r.status) + " and device \"" +
                           r.mappedDevice + "\"");
            }
        } else if (g.section == "unmap-file") {
            if (!GuestRecord(g.body, r)) {
                g.Fail("the guest's record file after the unmap is unreadable");
            } else {
                Say(d, "The record's status is " + std::to_string(r.status) + ".");
                if (r.status != 18)
                    g.Fail("the unmap left status " + std::to_string(r.status));
            }
        }
        g.section.clear();
    } else if (tag == "@@RC" && (word(1) == "map" || word(1) == "unmap")) {
        Say(d, "    (exit " + word(2) + ")");
        if (word(2) != "0")
            g.Fail("the guest's " + word(1) + " answered " + word(2));
    } else if (tag == "@@TEXT") {
        Say(d, "The guest reads the first sector through its kernel's SCSI disk:");
        Say(d, "guest# dd if=" + word(1) + " bs=512 count=1");
        Say(d, "    " + rest(2));
        if (rest(2) == d.marker)
            Say(d, "It is the known one, the snapshot's own first sector.");
        else
            g.Fail("the first sector read through " + word(1) + " is not the snapshot's");
    } else if (tag == "@@RC" && word(1) == "sessions") {
        g.sessions = word(2);
    } else if (tag == "@@NODES") {
        g.nodeFiles = word(1);
    } else if (tag == "@@RC" && word(1) == "nodes") {
        g.nodes = word(2);
        Say(d, "guest# iscsiadm -m session");
        Say(d, "    (exit " + g.sessions + (g.sessions == "21" ? ": no session)" : ")"));
        Say(d, "guest# iscsiadm -m node");
        Say(d, "    (exit " + g.nodes + (g.nodes == "21" ? ": no node record)" : ")"));
        if (g.sessions != "21")
            g.Fail("an iSCSI session is left in the guest");
        if (g.nodes != "21" || g.nodeFiles != "0")
            g.Fail("a node record is left in the guest");
    } else if (tag == "@@DONE") {
        g.done = true;
    }
}

// Step 7 and the mount host's half of step 8 in a QEMU guest, narrated as the
// guest reports on its console.
GuestOutcome GuestMountHost(Demo& d) {
    Say(d,
        "This machine's kernel has no iSCSI transport (/sys/class/iscsi_transport/tcp is "
        "missing), but a Debian kernel under QEMU has one: a small virtual machine plays the "
        "mount host, with open-iscsi's iscsid and iscsiadm, ksso-host and the plug-in. Its only "
        "way out is QEMU's user network, which relays 10.0.2.100:3260 in the guest to tgtd on " +
            d.tgtd.portal() +
            ". The guest image (a Debian kernel and busybox-static from their packages, "
            "downloaded the first time: about 71 MB) is kept in " +
            d.guestImage + ":");
    GuestOutcome built = BuildGuestImage(d);
    if (built != GuestOutcome::Done)
        return built;

    std::string guestDir = d.dir + "/guest";
    std::string set = guestDir + "/granted.json";
    std::string text, error;
    if (::mkdir(guestDir.c_str(), 0755) != 0 || !ReadWholeFile(d.setFile, text, error) ||
        !WriteFileAtomically(set, text, error)) {
        Say(d, "demo: cannot give the guest the record file: " +
                   (error.empty() ? std::string(std::strerror(errno)) : error));
        return GuestOutcome::Failed;
    }
    Say(d, "The guest gets this machine's record file as " + std::string(kGuestSet) +
               " and a configuration in which the storage host (client " +
               std::to_string(kStorageHostId) +
               ") is 10.0.2.100:3260. Booting it takes 10 to 40 s; the whole run may take " +
               std::to_string(kGuestRunLimit.count()) + " s at most:");
    std::vector<std::string> argv = {d.bash,
                                     d.guestScripts + "/guest-run.sh",
                                     "--guest",
                                     d.guestImage,
                                     "--run",
                                     guestDir,
                                     "--tgtd-port",
                                     std::to_string(d.tgtd.port()),
                                     "--initiator-name",
                                     d.mountIqn,
                                     "--storage-client",
                                     std::to_string(kStorageHostId),
                                     "--ksso-host",
                                     OwnExecutable(),
                                     "--plugin",
                                     d.plugin,
                                     set};
    Say(d, CommandLine(argv));
    d.guestName = "guest-run.sh";
    auto started = Clock::now();
    if (!d.guest.Start(argv, kGuestRunLimit, error)) {
        Say(d, "demo: cannot start the guest: " + error);
        return GuestOutcome::Failed;
    }
    GuestReport g;
    std::string line;
    Helper::Event e;
    while ((e = d.guest.Next(line)) == Helper::Event::Line)
        OnGuestLine(d, g, line);
    if (e == Helper::Event::Interrupted)
        return GuestOutcome::Interrupted;
    pid_t pid = d.guest.pid();
    int rc = e == Helper::Event::End ? d.guest.Finish() : -1;
    if (g_signal != 0)
        return GuestOutcome::Interrupted;
    if (d.guest.running() || rc < 0) {
        d.guest.Stop();
        g.Fail("the guest did not finish within " + std::to_string(kGuestRunLimit.count()) +
               " s, so it was stopped");
    }
    long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    if (!g.done)
        g.Fail("the guest did not get to the end of its work");
    else
        Say(d, "The guest powered off: " + d.guestName + " (pid " + std::to_string(pid) +
                   ") ended after " + std::to_string(seconds) + " s.");
    if (!g.problem.empty()) {
        Say(d, "demo: the mount host in the guest failed: " + g.problem + ". Its console ended:");
        size_t from = g.console.size() > 40 ? g.console.size() - 40 : 0;
        for (size_t i = from; i < g.console.size(); ++i)
            d.out << "    | " << g.console[i] << "\n";
        return GuestOutcome::Failed;
    }
    return GuestOutcome::Done;
}

void InstallHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

void RestoreHandlers() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

bool Interrupted(Demo& d) {
    if (g_signal == 0)
        return false;
    Say(d, "\ndemo: interrupted.");
    return true;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        os::RunOptions o;
        o.timeout = std::chrono::milliseconds(20000);
        os::RunProcess({"rm", "-rf", "--one-file-system", "--", path}, o);
    } else {
        ::unlink(path.c_str());
    }
}

// Finds what a guest as the mount host needs; the reason when something is
// missing, else empty.
std::string WhyNoGuest(Demo& d) {
    const char* vm = std::getenv("KSSO_DEMO_VM");
    if (vm != nullptr &&
        (std::strcmp(vm, "0") == 0 || std::strcmp(vm, "no") == 0 || std::strcmp(vm, "off") == 0))
        return std::string("KSSO_DEMO_VM=") + vm + " turned it off";
    if (FindProgram("qemu-system-x86_64").empty())
        return "qemu-system-x86_64 is not installed (bash scripts/setup installs qemu-system-x86)";
    d.bash = FindProgram("bash");
    if (d.bash.empty())
        return "bash is not installed";
    // This file is compiled by its absolute path, so it knows the source tree,
    // whose tests/vm holds the guest's scripts.
    std::string source = Parent(Parent(Parent(__FILE__)));
    d.guestScripts = source + "/tests/vm";
    if (source.empty() || source[0] != '/' || !IsFile(d.guestScripts + "/guest-image.sh") ||
        !IsFile(d.guestScripts + "/guest-run.sh") || !IsFile(d.guestScripts + "/guest-init.sh"))
        return "its scripts are not in " + d.guestScripts +
               ", the tests/vm of the source tree this ksso-host was built from";
    // The image is kept in the build folder, where the VM test keeps it too.
    std::string build = Parent(Parent(OwnDirectory()));
    if (build.empty() || !IsFile(build + "/CMakeCache.txt"))
        return "this ksso-host does not run in its build folder, where the guest image is kept";
    d.guestImage = build + "/vm/guest";
    return "";
}

// Runs one part of the steps in a child process and waits for it; false when
// it failed or a signal stopped it (`result` then says so).
bool RunPart(Demo& d, int (*part)(Demo&), int& result) {
    d.out.flush();
    pid_t child = ::fork();
    if (child < 0) {
        Say(d, std::string("demo: fork failed: ") + std::strerror(errno));
        result = kExitHarnessError;
        return false;
    }
    if (child == 0) {
        RestoreHandlers();
        if (g_signal != 0)
            ::_exit(kExitHarnessError);
        int rc = part(d);
        d.out.flush();
        ::_exit(rc);
    }
    g_child = child;
    if (g_signal != 0)
        ::kill(child, g_signal);  // arrived between the fork and the line above
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (g_signal != 0) {
        Interrupted(d);
        result = kExitRequestFailed;
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result = kExitRequestFailed;
        return false;
    }
    return true;
}

// Sets up what the steps need; false with a message when something is missing.
bool Prepare(Demo& d, const Options& options, const std::string& defaultPlugin) {
    d.plugin = options.plugin.empty() ? defaultPlugin : options.plugin;
    d.reader = FindProgram(OwnDirectory() + "/ksso-iscsi-read");
    d.iscsiLs = FindProgram("iscsi-ls");
    if (d.reader.empty() || d.iscsiLs.empty()) {
        Say(d,
            "demo: needs ksso-iscsi-read (built beside ksso-host with libiscsi-dev) and "
            "iscsi-ls (libiscsi-bin); bash scripts/setup installs both.");
        return false;
    }
    d.iscsiadm = FindProgram(options.iscsiadm);
    d.realMountHost = KernelHasIscsi() && !d.iscsiadm.empty();
    if (d.realMountHost) {
        std::string text, why;
        // The kernel initiator logs in under this machine's own name.
        std::string name;
        if (ReadWholeFile("/etc/iscsi/initiatorname.iscsi", text, why))
            name = ParseInitiatorName(text);
        if (name.empty())
            d.realMountHost = false;
        else
            d.mountIqn = name;
    }
    if (!d.realMountHost)
        d.noGuest = WhyNoGuest(d);
    return true;
}

}  // namespace

int RunDemo(const Options& options, const std::string& defaultPlugin, std::ostream& out,
            std::ostream&) {
    Demo d(out);
    g_signal = 0;
    InstallHandlers();
    // What our helpers run is handed to us when its parent dies, so that the
    // clean-up can see it gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    out << "ksso-host demo: the typical mount of a hardware snapshot, on this machine.\n"
           "Storage host and mount host are the same machine here; tgtd serves on loopback "
           "only.\n";
    if (!Prepare(d, options, defaultPlugin)) {
        RestoreHandlers();
        return kExitHarnessError;
    }
    std::string pattern = "/tmp/ksso-demo.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        out << "demo: cannot make a working directory: " << std::strerror(errno) << "\n";
        RestoreHandlers();
        return kExitHarnessError;
    }
    d.dir = name.data();
    d.snapshotFile = d.dir + "/hw-snapshot.img";
    d.setFile = d.dir + "/snapshots.json";
    d.configDir = d.dir + "/config";
    std::random_device seed;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(seed()));
    d.marker =
        std::string("KSSO demo snapshot ") + std::to_string(kSnapshotId) + ", sector 0, " + tag;
    out << "working directory " << d.dir << "\n";

    int result = kExitHarnessError;
    std::string error;
    do {
        Step(d, 1, "a hardware snapshot");
        Say(d,
            "A 64 MiB sparse file stands in for the array's snapshot device. Its first "
            "sector holds a text that we read back over iSCSI later:");
        if (!MakeSnapshot(d, error)) {
            Say(d, "demo: " + error);
            break;
        }
        Say(d, "    " + d.snapshotFile + ": \"" + d.marker + "\"");
        if (Interrupted(d))
            break;

        Step(d, 2, "a private SCSI target service");
        TgtDaemonOptions tgtOptions;
        tgtOptions.logFile = d.dir + "/tgtd.log";
        if (!d.tgtd.Start(tgtOptions, error)) {
            Say(d, "demo: " + error);
            break;
        }
        Say(d, "tgtd pid " + std::to_string(d.tgtd.pid()) + " serves iSCSI on " + d.tgtd.portal() +
                   ", control port " + std::to_string(d.tgtd.controlPort()) + ".");
        if (Interrupted(d))
            break;

        Step(d, 3, "the platform configuration");
        Say(d,
            "KSSO_CONFIG_DIR=" + d.configDir +
                " tells the plug-in's platform layer where tgtd "
                "is and where the two hosts are (client 3 is the storage host, 7 the mount host).");
        if (!WriteConfig(d, error)) {
            Say(d, "demo: " + error);
            break;
        }
        ::setenv("KSSO_CONFIG_DIR", d.configDir.c_str(), 1);
        if (Interrupted(d))
            break;

        if (!RunPart(d, StorageHostMap, result))
            break;

        Step(d, 7, "mount host: discover the device");
        if (d.realMountHost) {
            if (!RunPart(d, LocalMountHostMap, result))
                break;
        } else if (!d.noGuest.empty()) {
            SayMountHostSkipped(d, d.noGuest);
        } else {
            GuestOutcome guest = GuestMountHost(d);
            if (guest == GuestOutcome::Interrupted) {
                Interrupted(d);
                break;
            }
            if (guest == GuestOutcome::Failed) {
                result = kExitRequestFailed;
                break;
            }
        }
        if (Interrupted(d))
            break;

        if (!RunPart(d, Unmaps, result))
            break;
        result = kExitOk;
    } while (false);

    Say(d, "\n== Clean-up ==");
    if (d.guest.running()) {
        pid_t pid = d.guest.pid();
        d.guest.Stop();
        Say(d, "stopped " + d.guestName + " (pid " + std::to_string(pid) + ")");
    }
    if (d.tgtd.running()) {
        pid_t pid = d.tgtd.pid();
        d.tgtd.Stop();
        Say(d, "stopped tgtd (pid " + std::to_string(pid) + ")");
    }
    RemoveTree(d.dir);
    Say(d, "removed " + d.dir);
    ::unsetenv("KSSO_CONFIG_DIR");
    RestoreHandlers();
    if (g_signal != 0)
        result = 128 + g_signal;
    if (g_signal != 0)
        out << "demo: stopped by signal " << g_signal
            << "; what it started is stopped and removed.\n";
    else
        out << (result == kExitOk ? "demo: done, everything worked.\n" : "demo: failed.\n");
    out.flush();
    return result;
}

}  // namespace harness
}  // namespace ksso
