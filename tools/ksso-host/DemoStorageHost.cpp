// The storage host's side of the story, and the mount host's when this
// machine's own kernel initiator plays it.
#include "DemoFiles.h"
#include "DemoNarration.h"
#include "DemoSteps.h"

namespace ksso {
namespace harness {

// Each stage needs the one before: the record file must exist before the map, and the map must
// have stored target and LUN before an initiator can be pointed at them. The first failure ends
// the function with 1.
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
    // A map that returned 0 is not enough: the address for the reads below comes from the record
    // file, as the mount host would get it.
    std::string iqn, lun;
    if (!ReadExport(d, iqn, lun)) {
        Say(d, "demo: the map left no target or LUN in the record's metadata.");
        return 1;
    }

    Step(d, 6, "what initiators can reach");
    Say(d,
        "libiscsi, an initiator in userspace, logs in as the mount host and reads the first "
        "sector:");
    // This listing is only shown and its result ignored; the read with --expect decides.
    Show(d, {d.iscsiLs, "-i", d.mountIqn, "-s", "iscsi://" + d.tgtd.portal()});
    os::RunResult read =
        Show(d, {d.reader, "-i", d.mountIqn, "--expect", d.marker, LunUrl(d, iqn, lun)});
    if (!read.ok()) {
        Say(d, "demo: the mount host could not read the snapshot.");
        return 1;
    }
    Say(d, "Another initiator name is refused:");
    os::RunResult other = Show(d, {d.reader, "-i", kDemoOtherIqn, LunUrl(d, iqn, lun)});
    // Only exit status 2 counts as a refusal. Testing for any nonzero status would let a reader
    // that failed for another reason pass as proof of access control.
    if (other.exitCode != 2) {
        Say(d, "demo: another initiator was not refused.");
        return 1;
    }
    return 0;
}

// The initiator name passed here is the machine's own, which Prepare put into mountIqn, so it
// matches the name the storage host granted the LUN to.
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

// Target and LUN are read before any unmap, because step 9 tries the old address again after the
// export is gone.
int Unmaps(Demo& d) {
    std::string iqn, lun;
    if (!ReadExport(d, iqn, lun)) {
        Say(d, "demo: the record lost its target or LUN.");
        return 1;
    }
    // Three cases meet here. A local mount host logs off now; a mount host that is already
    // released needs neither a title nor a log-off; with no mount host at all, step 8 is the
    // storage host's unmap alone.
    if (d.realMountHost) {
        Step(d, 8, kUnmapBothTitle);
        Say(d, "The mount host lets go first: the plug-in logs off and deletes the node record.");
        if (HostRun(d, Command::Unmap, false, d.mountIqn) != 0) {
            Say(d, "demo: the mount-host unmap failed; see the log above.");
            return 1;
        }
        // Set only after the unmap succeeded, since the next sentence tells the reader that the
        // mount host has logged off.
        d.mountHostReleased = true;
    } else if (!d.mountHostReleased) {
        Step(d, 8, "storage host: unmap");
    }
    Say(d, std::string(d.mountHostReleased
                           ? "Only now, with the mount host logged off, does the storage host "
                             "take the LUN away: the plug-in"
                           : "The plug-in") +
               " revokes the grant, deletes the LUN and deletes the target.");
    // This comes after the mount host's unmap so that the LUN is not taken away under a session
    // still in use.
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
    // All three conditions are needed. The refused login alone could leave a target behind, and
    // empty output proves nothing if tgtadm itself failed, hence the check of ok(). The output
    // must be wholly empty, so a target of any other name on this tgtd would fail the step as
    // well.
    if (after.exitCode != 2 || !targets.ok() || !targets.out.empty()) {
        Say(d, "demo: something is still exported.");
        return 1;
    }
    Say(d, "The mount host is refused and tgtd holds no target.");
    return 0;
}

}  // namespace harness
}  // namespace ksso
