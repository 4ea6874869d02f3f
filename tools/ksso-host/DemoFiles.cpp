/*
 * Writes and reads the files through which the demo's parts meet. The snapshot file gets the
 * marker in its first sector, and the configuration files carry the running tgtd's ports, so that
 * tgtd must be started before they are written. The record file is then written with the snapshot
 * as its device, and after the target side has mapped it, the target's IQN and LUN are read back
 * from the record's metadata to form an address. Failures come back as false, mostly with a text
 * in `error`.
 */
#include "DemoFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AtomicFile.h"
#include "DemoNarration.h"
#include "SnapInfo.h"
#include "SnapshotSet.h"
#include "os/ProcessRunner.h"

namespace ksso {
namespace harness {

bool MakeSnapshot(Demo& d, std::string& error) {
    // O_EXCL makes the call fail if the name already exists, so an existing file is never
    // overwritten.
    int fd = ::open(d.snapshotFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = d.snapshotFile + ": " + std::strerror(errno);
        return false;
    }
    std::string sector = d.marker;
    // Pads the marker with NUL bytes to one whole 512-byte sector.
    sector.resize(512, '\0');
    // The order matters: the sector is written at offset 0, then ftruncate extends the file to its
    // full size without writing data, which keeps it sparse. A short write counts as a failure.
    bool ok = ::write(fd, sector.data(), sector.size()) == static_cast<ssize_t>(sector.size()) &&
              ::ftruncate(fd, kDemoSnapshotSize) == 0;
    // The message is built before close, which may change errno.
    if (!ok)
        error = d.snapshotFile + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

bool WriteConfig(Demo& d, std::string& error) {
    // The chain stops at the first mkdir that fails, so errno still belongs to that one.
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
    // The section is left out when no iscsiadm path is known.
    if (!d.iscsiadm.empty())
        registry += "[Initiator]\nsIscsiadm = " + d.iscsiadm + "\n";
    // Both clients are on loopback, but only the storage host's record needs a port, because tgtd
    // listens on one of its own.
    std::string clients = "[client " + std::to_string(kDemoMountHostId) +
                          "]\n"
                          "hostname = 127.0.0.1\n"
                          "[client " +
                          std::to_string(kDemoStorageHostId) +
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
    r.id = kDemoSnapshotId;
    r.engineId = 0;  // neither 1 nor 53: the hardware mapper
    r.mountHostId = kDemoMountHostId;
    r.scsiServerHostId = kDemoStorageHostId;
    r.mappedDevice = d.snapshotFile;
    // The guest is started with this same name as its --initiator-name, so the record and the
    // initiator that logs in agree.
    r.clientInitiatorIQN = d.mountIqn;
    set.snapshots.push_back(r);
    if (!SaveSnapshotSet(d.setFile, set, error))
        return false;
    d.out << d.setFile << ":\n" << Indent(SerializeSnapshotSet(set));
    return true;
}

// False when the file does not load, holds no record, lacks either metadata key or has an empty
// value. The outputs may already be changed when the last of these fails, so use them only on
// true.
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
    // The LUN number is what stands before the first '|': "1|abc" gives "1". Without a '|' find
    // returns npos and the whole value is taken.
    lun = p->second.substr(0, p->second.find('|'));
    return !iqn.empty() && !lun.empty();
}

std::string LunUrl(Demo& d, const std::string& iqn, const std::string& lun) {
    return "iscsi://" + d.tgtd.portal() + "/" + iqn + "/" + lun;
}

void RemoveTree(const std::string& path) {
    // lstat looks at the path itself, so a symbolic link is unlinked and the tree it points to is
    // left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        os::RunOptions o;
        o.timeout = std::chrono::milliseconds(20000);
        // No shell is involved, "--" keeps a path from being read as an option, and
        // --one-file-system keeps rm out of anything mounted below.
        os::RunProcess({"rm", "-rf", "--one-file-system", "--", path}, o);
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace harness
}  // namespace ksso
