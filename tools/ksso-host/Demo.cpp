// ksso-host demo: the story. Steps 1 to 3 set the scene (a snapshot, a private
// tgtd, the configuration), the steps in DemoSteps.h map, look and unmap, and
// the clean-up stops and removes everything, also after a failure or a signal.
#include "Demo.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ChildProcess.h"
#include "DemoFiles.h"
#include "DemoNarration.h"
#include "DemoPrepare.h"
#include "DemoSteps.h"
#include "DemoWorld.h"
#include "Run.h"
#include "SignalWatch.h"

namespace ksso {
namespace harness {

namespace {

// Runs steps in a child process; false when they failed or a signal stopped
// them (`result` then says so).
bool RunIsolated(Demo& d, int (*steps)(Demo&), int& result) {
    d.out.flush();
    std::string error;
    const ChildEnd end = RunInChildProcess(
        [&] {
            int rc = steps(d);
            d.out.flush();
            return rc;
        },
        error);
    switch (end) {
        case ChildEnd::Succeeded:
            return true;
        case ChildEnd::NotStarted:
            Say(d, "demo: " + error);
            result = kExitHarnessError;
            return false;
        case ChildEnd::Interrupted:
            Interrupted(d);
            result = kExitRequestFailed;
            return false;
        case ChildEnd::Failed:
            break;
    }
    result = kExitRequestFailed;
    return false;
}

// A fresh working directory and the names of what goes into it.
bool MakeWorkingDirectory(Demo& d) {
    std::string pattern = "/tmp/ksso-demo.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        d.out << "demo: cannot make a working directory: " << std::strerror(errno) << "\n";
        return false;
    }
    d.dir = name.data();
    d.snapshotFile = d.dir + "/hw-snapshot.img";
    d.setFile = d.dir + "/snapshots.json";
    d.configDir = d.dir + "/config";
    std::random_device seed;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(seed()));
    d.marker =
        std::string("KSSO demo snapshot ") + std::to_string(kDemoSnapshotId) + ", sector 0, " + tag;
    d.out << "working directory " << d.dir << "\n";
    return true;
}

// Steps 1 to 9; the exit status they come to.
int TellTheStory(Demo& d) {
    int result = kExitHarnessError;
    std::string error;

    Step(d, 1, "a hardware snapshot");
    Say(d,
        "A 64 MiB sparse file stands in for the array's snapshot device. Its first "
        "sector holds a text that we read back over iSCSI later:");
    if (!MakeSnapshot(d, error)) {
        Say(d, "demo: " + error);
        return result;
    }
    Say(d, "    " + d.snapshotFile + ": \"" + d.marker + "\"");
    if (Interrupted(d))
        return result;

    Step(d, 2, "a private SCSI target service");
    TgtDaemonOptions tgtOptions;
    tgtOptions.logFile = d.dir + "/tgtd.log";
    if (!d.tgtd.Start(tgtOptions, error)) {
        Say(d, "demo: " + error);
        return result;
    }
    Say(d, "tgtd pid " + std::to_string(d.tgtd.pid()) + " serves iSCSI on " + d.tgtd.portal() +
               ", control port " + std::to_string(d.tgtd.controlPort()) + ".");
    if (Interrupted(d))
        return result;

    Step(d, 3, "the platform configuration");
    Say(d, "KSSO_CONFIG_DIR=" + d.configDir +
               " tells the plug-in's platform layer where tgtd "
               "is and where the two hosts are (client 3 is the storage host, 7 the mount host).");
    if (!WriteConfig(d, error)) {
        Say(d, "demo: " + error);
        return result;
    }
    ::setenv("KSSO_CONFIG_DIR", d.configDir.c_str(), 1);
    if (Interrupted(d))
        return result;

    if (!RunIsolated(d, StorageHostMap, result))
        return result;

    Step(d, 7, "mount host: discover the device");
    if (d.realMountHost) {
        if (!RunIsolated(d, LocalMountHostMap, result))
            return result;
    } else if (!d.noGuest.empty()) {
        SayMountHostSkipped(d, d.noGuest);
    } else {
        GuestOutcome guest = GuestMountHost(d);
        if (guest == GuestOutcome::Interrupted) {
            Interrupted(d);
            return result;
        }
        if (guest == GuestOutcome::Failed)
            return kExitRequestFailed;
    }
    if (Interrupted(d))
        return result;

    if (!RunIsolated(d, Unmaps, result))
        return result;
    return kExitOk;
}

// Stops what the steps started and removes what they made.
void CleanUp(Demo& d) {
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
}

}  // namespace

int RunDemo(const Options& options, const std::string& defaultPlugin, std::ostream& out,
            std::ostream&) {
    Demo d(out);
    WatchSignals();
    // What our helpers run is handed to us when its parent dies, so that the
    // clean-up can see it gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    out << "ksso-host demo: the typical mount of a hardware snapshot, on this machine.\n"
           "Storage host and mount host are the same machine here; tgtd serves on loopback "
           "only.\n";
    if (!Prepare(d, options, defaultPlugin) || !MakeWorkingDirectory(d)) {
        UnwatchSignals();
        return kExitHarnessError;
    }

    int result = TellTheStory(d);
    CleanUp(d);
    UnwatchSignals();
    const int signal = CaughtSignal();
    if (signal != 0) {
        result = 128 + signal;
        out << "demo: stopped by signal " << signal
            << "; what it started is stopped and removed.\n";
    } else {
        out << (result == kExitOk ? "demo: done, everything worked.\n" : "demo: failed.\n");
    }
    out.flush();
    return result;
}

}  // namespace harness
}  // namespace ksso
