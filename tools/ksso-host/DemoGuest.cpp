// The mount host's side of the story when a QEMU guest plays it: the guest
// image is built (or found built), the guest boots, maps the record with its
// kernel initiator, reads the snapshot's first sector, and unmaps; what it
// reports on its console (GuestConsole.h) is told as it comes.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "AtomicFile.h"
#include "DemoNarration.h"
#include "DemoPrepare.h"
#include "DemoSteps.h"
#include "GuestConsole.h"
#include "SignalWatch.h"
#include "SnapshotSet.h"

namespace ksso {
namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the guest image (or finds it built); Skipped when it cannot be built.
GuestOutcome BuildGuestImage(Demo& d) {
    // The script is passed to bash as an argument, so it need not be executable.
    std::vector<std::string> argv = {d.bash, d.guestScripts + "/guest-image.sh", d.guestImage};
    Say(d, CommandLine(argv));
    std::string error;
    // Set before the start, because the clean-up uses this name to say what it stopped if a signal
    // ends the demo midway.
    d.guestName = "guest-image.sh";
    if (!d.guest.Start(argv, kGuestImageLimit, error)) {
        // Skipped is not a failure: the story goes on to the unmaps without a mount host.
        SayMountHostSkipped(d, "the guest image could not be built (" + error + ")");
        return GuestOutcome::Skipped;
    }
    std::string line;
    WatchedProgram::Event e;
    // Echoes the script's output as it comes, since a first build downloads packages and can take
    // long. The loop ends with the first event that is not a line.
    while ((e = d.guest.Next(line)) == WatchedProgram::Event::Line) {
        d.out << "    " << line << "\n";
        d.out.flush();
    }
    if (e == WatchedProgram::Event::Interrupted)
        return GuestOutcome::Interrupted;
    // Finish is asked for the exit status only after the output has ended by itself. -1 stands for
    // a program that ran into its time limit, which the message below tells apart from a positive
    // exit status.
    int rc = e == WatchedProgram::Event::End ? d.guest.Finish() : -1;
    // A signal may arrive while Finish waits. It is checked before the status is judged, so that
    // an interrupted build is not told as a failed one.
    if (CaughtSignal() != 0)
        return GuestOutcome::Interrupted;
    // The same WatchedProgram starts guest-run.sh next, so the build must be over and done with
    // first.
    d.guest.Stop();
    if (rc != 0) {
        Say(d, rc < 0 ? "    (stopped after " + std::to_string(kGuestImageLimit.count()) + " s)"
                      : "    (exit " + std::to_string(rc) + ")");
        SayMountHostSkipped(d, "the guest image could not be built (see above)");
        return GuestOutcome::Skipped;
    }
    return GuestOutcome::Done;
}

// What the guest reported, as far as it got.
struct GuestReport {
    GuestConsole console;
    std::string problem;  // the first thing that went wrong
    // Kept as the text the console gave: the exit codes of the two iscsiadm queries and the number
    // of node files. Empty means not reported yet.
    std::string sessions, nodes, nodeFiles;
    // Set only by the guest's closing report; an end of output without it counts as a failure.
    bool done = false;
    void Fail(const std::string& what) {
        // Later problems are often consequences of the first, so the first one is kept and the
        // others are dropped.
        if (problem.empty())
            problem = what;
    }
};

// The single record of a snapshot-set file the guest printed; false if it is none.
bool GuestRecord(const std::string& text, SnapshotRecord& record) {
    SnapshotSet set;
    std::string error;
    // Exactly one record is expected, because that is what the guest was given; none or several is
    // treated like an unreadable file.
    if (!ParseSnapshotSet(text, "the guest's " + std::string(kGuestSet), set, error) ||
        set.snapshots.size() != 1)
        return false;
    record = set.snapshots[0];
    return true;
}

// Tells what is about to happen before the section's own lines appear. Sections other than the two
// logs begin silently.
void OnSectionBegins(Demo& d, const std::string& section) {
    if (section == "map-log") {
        Say(d,
            "The guest's ksso-host maps the record on the mount-host side: the plug-in "
            "discovers the target at 10.0.2.100:3260, logs in with iscsiadm through a node "
            "record for that portal, and finds the target's disk in sysfs. The guest's own "
            "lines:");
        Say(d, std::string("guest# ksso-host map --snapshots ") + kGuestSet);
    } else if (section == "unmap-log") {
        // Step 8 opens here, while step 7's function is still running, because the guest unmaps
        // before it powers off.
        Step(d, 8, kUnmapBothTitle);
        // Kept in the shared Demo, which outlives the guest, to record that the mount host's part
        // of the unmap has been started.
        d.mountHostReleased = true;
        Say(d,
            "The mount host lets go first: the plug-in logs off the target and deletes the "
            "node record.");
        Say(d, std::string("guest# ksso-host unmap --snapshots ") + kGuestSet);
    }
}

// The record file as the guest's map or unmap left it.
void OnSectionEnds(Demo& d, GuestReport& g, const std::string& section, const std::string& body) {
    SnapshotRecord r;
    if (section == "map-file") {
        if (!GuestRecord(body, r)) {
            g.Fail("the guest's record file after the map is unreadable");
            return;
        }
        Say(d, "The plug-in stored " + (r.mappedDevice.empty() ? "nothing" : r.mappedDevice) +
                   " as the record's mappedDevice (status " + std::to_string(r.status) + ").");
        // Both must hold. The first seven characters are compared, so "/dev/sda" passes, while
        // "/dev/vda" or an empty device fails even with status 12.
        if (r.status != 12 || r.mappedDevice.compare(0, 7, "/dev/sd") != 0)
            g.Fail("the map left status " + std::to_string(r.status) + " and device \"" +
                   r.mappedDevice + "\"");
    } else if (section == "unmap-file") {
        if (!GuestRecord(body, r)) {
            g.Fail("the guest's record file after the unmap is unreadable");
            return;
        }
        Say(d, "The record's status is " + std::to_string(r.status) + ".");
        // Unlike after the map, the status alone decides here; the device is not looked at.
        if (r.status != 18)
            g.Fail("the unmap left status " + std::to_string(r.status));
    }
}

// Codes are compared as text. The map and unmap codes are judged at once, while the codes of the
// two iscsiadm queries are judged together when "nodes" arrives, so the sessions code and the node
// file count must have come before it.
void OnExitCode(Demo& d, GuestReport& g, const std::string& what, const std::string& code) {
    if (what == "map" || what == "unmap") {
        Say(d, "    (exit " + code + ")");
        if (code != "0")
            g.Fail("the guest's " + what + " answered " + code);
    } else if (what == "sessions") {
        g.sessions = code;
    } else if (what == "nodes") {
        // The last of the guest's checks after its unmap: no session, no node record.
        g.nodes = code;
        Say(d, "guest# iscsiadm -m session");
        Say(d, "    (exit " + g.sessions + (g.sessions == "21" ? ": no session)" : ")"));
        Say(d, "guest# iscsiadm -m node");
        Say(d, "    (exit " + g.nodes + (g.nodes == "21" ? ": no node record)" : ")"));
        // 21 is iscsiadm's exit code for finding no matching object, so after the unmap it is the
        // good answer and 0 would mean that a session is still listed.
        if (g.sessions != "21")
            g.Fail("an iSCSI session is left in the guest");
        // Two proofs are asked for: iscsiadm lists no node record, and the count of node files is
        // zero. A count that never arrived is an empty string and fails too.
        if (g.nodes != "21" || g.nodeFiles != "0")
            g.Fail("a node record is left in the guest");
    }
}

void OnFirstSector(Demo& d, GuestReport& g, const std::string& device, const std::string& text) {
    Say(d, "The guest reads the first sector through its kernel's SCSI disk:");
    Say(d, "guest# dd if=" + device + " bs=512 count=1");
    Say(d, "    " + text);
    // The marker ends in a tag drawn at random for this run, so a match shows that the data came
    // from this demo's snapshot file and not from an earlier one. The comparison is exact, so the
    // sector's NUL padding must not be part of the text.
    if (text == d.marker)
        Say(d, "It is the known one, the snapshot's own first sector.");
    else
        g.Fail("the first sector read through " + device + " is not the snapshot's");
}

// One line of the guest's console: shown when it is the guest's ksso-host
// speaking, told in words when it is one of guest-init.sh's reports.
void OnGuestLine(Demo& d, GuestReport& g, const std::string& line) {
    const GuestEvent e = g.console.Read(line);
    switch (e.kind) {
        case GuestEvent::Kind::SectionLine:
            // Only the two logs are echoed line by line. The lines of other sections, such as the
            // record files, are used as a whole when their section ends.
            if (e.name == "map-log" || e.name == "unmap-log")
                d.out << "    " << e.text << "\n";
            d.out.flush();
            break;
        case GuestEvent::Kind::QemuStarted:
            // From here on the clean-up and the closing message speak of QEMU and no longer of the
            // script.
            d.guestName = "QEMU";
            Say(d, "QEMU pid " + e.name +
                       " boots the guest: its kernel, the iSCSI modules, then iscsid.");
            // The script has to replace itself with QEMU, keeping its pid. If QEMU ran as a child
            // instead, the process watched and stopped here would be the shell.
            if (e.name != std::to_string(d.guest.pid()))
                g.Fail("guest-run.sh did not hand its process over to QEMU");
            break;
        case GuestEvent::Kind::SectionBegins:
            OnSectionBegins(d, e.name);
            break;
        case GuestEvent::Kind::SectionEnds:
            OnSectionEnds(d, g, e.name, e.text);
            break;
        case GuestEvent::Kind::ExitCode:
            OnExitCode(d, g, e.name, e.text);
            break;
        case GuestEvent::Kind::FirstSector:
            OnFirstSector(d, g, e.name, e.text);
            break;
        case GuestEvent::Kind::NodeFiles:
            // Only stored; it is judged with the "nodes" exit code, which has to come later.
            g.nodeFiles = e.text;
            break;
        case GuestEvent::Kind::Done:
            g.done = true;
            break;
        case GuestEvent::Kind::Other:
            break;
    }
}

}  // namespace

// Plays the whole mount-host side, map and unmap, in one boot of the guest. Done and Skipped let
// the story go on, Failed ends it with the request-failed status, and Interrupted leaves the
// ending to the signal handling.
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
    // Skipped and Interrupted are passed on as they are; without an image there is nothing to
    // boot.
    if (built != GuestOutcome::Done)
        return built;

    // Lies inside the demo's working directory, so the clean-up removes it with the rest.
    std::string guestDir = d.dir + "/guest";
    std::string set = guestDir + "/granted.json";
    std::string text, error;
    // The guest gets a copy of the record file in a folder of its own. The folder must exist
    // before the copy is written.
    if (::mkdir(guestDir.c_str(), 0755) != 0 || !ReadWholeFile(d.setFile, text, error) ||
        !WriteFileAtomically(set, text, error)) {
        // An empty `error` means that mkdir was the step that failed, so the reason is taken from
        // errno.
        Say(d, "demo: cannot give the guest the record file: " +
                   (error.empty() ? std::string(std::strerror(errno)) : error));
        return GuestOutcome::Failed;
    }
    Say(d, "The guest gets this machine's record file as " + std::string(kGuestSet) +
               " and a configuration in which the storage host (client " +
               std::to_string(kDemoStorageHostId) +
               ") is 10.0.2.100:3260. Booting it takes 10 to 40 s; the whole run may take " +
               std::to_string(kGuestRunLimit.count()) + " s at most:");
    // The guest's kernel must log in under the initiator name stored in the record, and reach tgtd
    // through the port it really listens on; both are handed over here. The record file comes
    // last, without an option name.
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
                                     std::to_string(kDemoStorageHostId),
                                     "--ksso-host",
                                     OwnExecutable(),
                                     "--plugin",
                                     d.plugin,
                                     set};
    Say(d, CommandLine(argv));
    d.guestName = "guest-run.sh";
    // The clock is steady, so a change of the system time during the boot does not distort the
    // duration.
    auto started = Clock::now();
    if (!d.guest.Start(argv, kGuestRunLimit, error)) {
        Say(d, "demo: cannot start the guest: " + error);
        return GuestOutcome::Failed;
    }
    GuestReport g;
    std::string line;
    WatchedProgram::Event e;
    // Each console line is handled as it arrives: the handlers narrate at once and note the first
    // problem in the report, but a problem does not stop the guest.
    while ((e = d.guest.Next(line)) == WatchedProgram::Event::Line)
        OnGuestLine(d, g, line);
    // The guest may still be running at this return; the demo's clean-up stops it.
    if (e == WatchedProgram::Event::Interrupted)
        return GuestOutcome::Interrupted;
    // Read before Finish and Stop, because the closing message still needs it when the process is
    // gone.
    pid_t pid = d.guest.pid();
    int rc = e == WatchedProgram::Event::End ? d.guest.Finish() : -1;
    if (CaughtSignal() != 0)
        return GuestOutcome::Interrupted;
    // Covers a guest that reached the time limit and one that did not end properly. It is stopped
    // here, so that it no longer uses the target when the story goes on or the clean-up begins.
    if (d.guest.running() || rc < 0) {
        d.guest.Stop();
        g.Fail("the guest did not finish within " + std::to_string(kGuestRunLimit.count()) +
               " s, so it was stopped");
    }
    // Whole seconds, rounded down: 42.9 s is told as 42.
    long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    // After a time-out this changes nothing, since Fail keeps the earlier and more exact reason.
    if (!g.done)
        g.Fail("the guest did not get to the end of its work");
    else
        Say(d, "The guest powered off: " + d.guestName + " (pid " + std::to_string(pid) +
                   ") ended after " + std::to_string(seconds) + " s.");
    // The verdict rests on the problems noted on the way, so a guest that powered off normally can
    // still have failed. The end of its console is shown because the working directory is about to
    // be removed.
    if (!g.problem.empty()) {
        Say(d, "demo: the mount host in the guest failed: " + g.problem + ". Its console ended:");
        for (const std::string& shown : g.console.LastLines(40))
            d.out << "    | " << shown << "\n";
        return GuestOutcome::Failed;
    }
    return GuestOutcome::Done;
}

}  // namespace harness
}  // namespace ksso
