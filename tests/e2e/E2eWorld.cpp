#include "E2eWorld.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "AtomicFile.h"

namespace e2e {

namespace {

// Long enough for any honest run here (they take well under a second), far
// shorter than one of the plug-in's 30-second waits.
constexpr std::chrono::milliseconds kHostRunLimit{25000};

// Hands back the result unjudged, so every caller decides for itself whether a timeout, a signal
// or a non-zero exit fails the test.
ksso::os::RunResult RunTool(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    ksso::os::RunOptions o;
    o.timeout = limit;
    return ksso::os::RunProcess(argv, o);
}

}  // namespace

// For "a|b||d", field 1 starts at index 2 and ends at the bar at 3, giving "b". Field 2 is empty,
// and field 4 does not exist; both come back as "", so a caller cannot tell them apart.
std::string LunField(const std::string& prop, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        start = prop.find('|', start);
        if (start == std::string::npos)
            return "";
        ++start;
    }
    // The last field has no closing bar: find gives npos, and the huge length that results is
    // clipped by substr to the end of the string.
    return prop.substr(start, prop.find('|', start) - start);
}

// A fatal assertion here makes GoogleTest skip the test body, but TearDown still runs.
void E2eWorld::SetUp() {
    ASSERT_FALSE(dir.path().empty());
    ksso::harness::TgtDaemonOptions options;
    options.logFile = dir / "tgtd.log";
    std::string error;
    ASSERT_TRUE(tgtd.Start(options, error)) << error;

    setFile = dir / "snapshots.json";
    devSnapDir = dir / "devsnaps";
    // mkdir makes one level at a time, and the files below are written into these directories, so
    // they have to exist first.
    for (const char* sub : {"config", "state", "devsnaps", "initiator"})
        ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0) << sub;
    const std::string initiator = dir / "initiator";
    const std::string iscsiadm = initiator + "/iscsiadm";
    WriteText(iscsiadm, ReadText(KSSO_FAKE_ISCSIADM));
    // The sIscsiadm setting below names this copy as a program to run, so it needs execute
    // permission.
    ASSERT_EQ(::chmod(iscsiadm.c_str(), 0755), 0);
    // The same name is stored twice: bare here, and in the "InitiatorName=" form in the file that
    // sInitiatorNameFile points at.
    WriteText(initiator + "/initiatorname", mountIqn + "\n");
    WriteText(initiator + "/initiatorname.iscsi", "InitiatorName=" + mountIqn + "\n");
    // The kernel's iSCSI transport, as the mount-host check looks for it.
    std::filesystem::create_directories(initiator + "/sys/class/iscsi_transport/tcp");

    // Keep every setting on its own line as key, space, equals sign: the check tests find a
    // setting by exactly that spelling when they replace its value.
    WriteText(dir / "config/registry.ini",
              "[ScsiTarget]\n"
              "sTgtadm = " +
                  tgtd.tgtadm() + "\n" + "nTgtControlPort = " + std::to_string(tgtd.controlPort()) +
                  "\n" +
                  "sTgtdCommand =\n"
                  "sDevSnapDir = " +
                  devSnapDir + "\n" + "sStateDir = " + (dir / "state") + "\n" +
                  "[Initiator]\n"
                  "sIscsiadm = " +
                  iscsiadm + "\n" + "sSysfsRoot = " + initiator + "/sys\n" +
                  "sInitiatorNameFile = " + initiator + "/initiatorname.iscsi\n");
    WriteText(dir / "config/clients.ini", "[client " + std::to_string(kStorageHost) + "]\n" +
                                              "hostname = 127.0.0.1\n"
                                              "iscsi_port = " +
                                              std::to_string(tgtd.port()) + "\n" + "[client " +
                                              std::to_string(kMountHost) + "]\n" +
                                              "hostname = 127.0.0.1\n"
                                              "[client " +
                                              std::to_string(kOtherMountHost) + "]\n" +
                                              "hostname = 127.0.0.1\n"
                                              "devsnap_initiator_iqn = " +
                                              otherIqn + "\n" + "[subclient " +
                                              std::to_string(kDevSnapSubclient) + "]\n" +
                                              "devsnap = 1\n");
}

void E2eWorld::TearDown() {
    if (HasFailure())
        std::cerr << "tgtd log:\n"
                  << ReadText(dir / "tgtd.log") << "\niscsiadm calls:\n"
                  << IscsiadmCalls();
    // Some tests have already stopped tgtd themselves, so for them this is a second call.
    tgtd.Stop();
}

std::string E2eWorld::MakeSnapshotFile(const std::string& name, const std::string& marker,
                                       off_t size) {
    std::string path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    std::string block = marker;
    // Pads the marker with zero bytes to one 512-byte block; a longer marker would be cut to 512.
    block.resize(512, '\0');
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    // Extends the file without writing data: with the default size of 1048576 bytes, the 2047
    // blocks after the first read as zeros.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// Builds the record in memory only; ksso-host sees it once WriteSet has saved it. Fields not set
// here keep their defaults.
ksso::harness::SnapshotRecord E2eWorld::HardwareRecord(const std::string& uuid, long long id,
                                                       const std::string& device) const {
    ksso::harness::SnapshotRecord r;
    r.uuid = uuid;
    r.id = id;
    r.engineId = 0;
    r.mountHostId = kMountHost;
    r.scsiServerHostId = kStorageHost;
    r.mappedDevice = device;
    r.clientInitiatorIQN = mountIqn;
    return r;
}

// Replaces the whole set, so records from an earlier call are gone unless passed again.
void E2eWorld::WriteSet(const std::vector<ksso::harness::SnapshotRecord>& records) {
    ksso::harness::SnapshotSet set;
    set.snapshots = records;
    std::string error;
    ASSERT_TRUE(ksso::harness::SaveSnapshotSet(setFile, set, error)) << error;
}

ksso::harness::SnapshotSet E2eWorld::ReadSet() {
    ksso::harness::SnapshotSet set;
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed load the
    // test goes on with whatever the set holds.
    EXPECT_TRUE(ksso::harness::LoadSnapshotSet(setFile, set, error)) << error;
    return set;
}

// The command has to be the first argument, as it lands right after the program name; the set file
// option goes last. The exit code is left to the test.
ksso::os::RunResult E2eWorld::Host(std::vector<std::string> args) {
    args.insert(args.begin(), KSSO_HOST_BIN);
    args.push_back("--snapshots");
    args.push_back(setFile);
    ksso::os::RunOptions o;
    o.timeout = kHostRunLimit;
    o.environment = {"KSSO_CONFIG_DIR=" + (dir / "config")};
    ksso::os::RunResult r = ksso::os::RunProcess(args, o);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timedOut) << "ksso-host ran into one of the plug-in's 30 s waits:\n" << r.out;
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    return r;
}

int E2eWorld::Read(const std::string& initiator, const std::string& iqn, const std::string& lun,
                   const std::string& marker) {
    std::vector<std::string> argv = {KSSO_ISCSI_READ_BIN, "-i", initiator};
    if (!marker.empty()) {
        argv.push_back("--expect");
        argv.push_back(marker);
    }
    argv.push_back("iscsi://" + tgtd.portal() + "/" + iqn + "/" + lun);
    ksso::os::RunResult r = RunTool(argv);
    // A non-zero exit is no failure here, because a refused read is a result that tests look for;
    // a crash or a timeout is.
    EXPECT_TRUE(r.started && !r.timedOut && r.signal == 0) << r.error << r.err;
    return r.exitCode;
}

std::vector<std::string> E2eWorld::VisibleTargets(const std::string& initiator) {
    ksso::os::RunResult r = RunTool({"iscsi-ls", "-i", initiator, "iscsi://" + tgtd.portal()});
    std::vector<std::string> targets;
    const std::string tag = "Target:";
    size_t at = 0;
    // From "Target:iqn.x Portal:..." this skips the 7 characters of the tag and takes the text up
    // to the space. Output without the tag gives an empty list.
    while ((at = r.out.find(tag, at)) != std::string::npos) {
        at += tag.size();
        targets.push_back(r.out.substr(at, r.out.find_first_of(" \n", at) - at));
    }
    return targets;
}

std::string E2eWorld::TgtdTargets() {
    // The control port picks this test's tgtd among any others running on the machine.
    ksso::os::RunResult r = RunTool({tgtd.tgtadm(), "-C", std::to_string(tgtd.controlPort()),
                                     "--op", "show", "--mode", "target"});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

// Names come in readdir's order, which is not sorted. A folder that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> E2eWorld::IscsiadmEntries(const std::string& folder) const {
    std::vector<std::string> out;
    std::string path = dir / ("initiator/" + folder);
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace e2e
