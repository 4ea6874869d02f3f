#include "Demo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::atomic<int> g_signal{0};
std::atomic<pid_t> g_child{0};

extern "C" void OnSignal(int sig) {
    g_signal = sig;
    pid_t child = g_child;
    if (child > 0)
        ::kill(child, sig);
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
    TgtDaemon tgtd;
};

void Step(Demo& d, int n, const std::string& title) {
    d.out << "\n== Step " << n << " of " << kSteps << ": " << title << " ==\n";
}

void Say(Demo& d, const std::string& text) {
    d.out << text << "\n";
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

std::string OwnDirectory() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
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

// The steps that talk to the plug-in; they run in a child process, so that the
// clean-up in the parent happens whatever becomes of them.
int Steps(Demo& d) {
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

    Step(d, 7, "mount host: discover the device");
    if (d.realMountHost) {
        Say(d,
            "This kernel has an iSCSI initiator: the plug-in logs in with open-iscsi and "
            "stores the block device in the record.");
        int found = HostRun(d, Command::Map, false, d.mountIqn);
        Say(d, "and releases it again:");
        int released = HostRun(d, Command::Unmap, false, d.mountIqn);
        if (found != 0 || released != 0) {
            Say(d, "demo: the mount-host side failed; see the log above.");
            return 1;
        }
    } else {
        Say(d,
            "This machine's kernel has no iSCSI transport (/sys/class/iscsi_transport/tcp is "
            "missing), so open-iscsi cannot log in here and this step is skipped. On a real "
            "mount host the same file goes on with\n"
            "    ksso-host map --snapshots FILE      (logs in, stores /dev/sdX as mappedDevice)\n"
            "    ksso-host unmap --snapshots FILE    (logs off, deletes the node record)\n"
            "libiscsi played the mount host in step 6 instead.");
    }

    Step(d, 8, "storage host: unmap");
    Say(d, "The plug-in revokes the grant, deletes the LUN and deletes the target.");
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
    return true;
}

}  // namespace

int RunDemo(const Options& options, const std::string& defaultPlugin, std::ostream& out,
            std::ostream&) {
    Demo d(out);
    g_signal = 0;
    InstallHandlers();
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

        out.flush();
        pid_t child = ::fork();
        if (child < 0) {
            Say(d, std::string("demo: fork failed: ") + std::strerror(errno));
            break;
        }
        if (child == 0) {
            RestoreHandlers();
            if (g_signal != 0)
                ::_exit(kExitHarnessError);
            int rc = Steps(d);
            out.flush();
            ::_exit(rc);
        }
        g_child = child;
        if (g_signal != 0)
            ::kill(child, g_signal);  // arrived between the fork and the line above
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        g_child = 0;
        if (WIFEXITED(status))
            result = WEXITSTATUS(status) == 0 ? kExitOk : kExitRequestFailed;
        else
            result = kExitRequestFailed;
        if (g_signal != 0)
            Interrupted(d);
    } while (false);

    Say(d, "\n== Clean-up ==");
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
