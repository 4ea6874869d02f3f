// The device lookup the plug-in retries after a login: what each attempt
// logs, and the rescan it asks for while this host's disk is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "initiator/OpenIscsi.h"
#include "initiator_support.h"
#include "os/GrantTag.h"

using namespace initiator_test;
using ksso::initiator::OpenIscsi;
using ksso::os::GrantTag;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";
const std::string kOther = "iqn.2026-12.com.example:snap-2";
const std::string kHostA = "iqn.2026-12.com.example:mount-a";
const std::string kHostB = "iqn.2026-12.com.example:mount-b";

// The sid is an argument of its own, so Rescan(8) is the five arguments -m, session, -r, 8,
// --rescan; tests compare such vectors with what the fake recorded, so a changed order fails as
// well.
Args Rescan(int sid) {
    return {"-m", "session", "-r", std::to_string(sid), "--rescan"};
}

class InitiatorDeviceWait : public ::testing::Test {
protected:
    // len goes in as the size of the buffer. device is emptied after a failed lookup, so a path
    // left by an earlier success cannot satisfy a later check.
    bool lookUp(const OpenIscsi& initiator, const std::string& iqn) {
        char buf[64];
        size_t len = sizeof buf;
        const bool found = initiator.getPhysicalDevice(iqn, buf, &len);
        device = found ? buf : "";
        return found;
    }

    // Must stay ahead of the two fakes: members are initialised in declaration order, and both
    // build their paths from tmp.path().
    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
    std::string device;
};

// Three lookups go through one object, since the attempt number lives in it: no session at all,
// then a session showing only another host's LUN, then our own LUN beside it.
TEST_F(InitiatorDeviceWait, TheRetryFindsOurLunOnceItIsScanned) {
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs, &log));
    const std::string what = "Device of target " + kIqn + ": attempt ";

    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_EQ(log.all(), what + "1: no session of the target is in " + sysfs.root().string() +
                             "/class/iscsi_session, so there is nothing to rescan. Log in to the "
                             "target first, then look the device up again.\n");
    EXPECT_TRUE(iscsiadm.calls().empty());
    log.clear();

    // The session logs in as mount-a while its one LUN carries the tag of mount-b. The disk sdb
    // therefore exists but must not be answered, and the lookup has to say why before it asks for
    // the rescan.
    sysfs.session(1, kIqn, kHostA);
    sysfs.taggedLun(1, "2:0:0:1", "sdb", GrantTag(kHostB));
    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_EQ(log.all(), what +
                             "2: session 1: the target shows 1 LUN and none is tagged for this "
                             "initiator (" +
                             kHostA + ", tag " + GrantTag(kHostA) +
                             "): 1 carries another initiator's tag; a LUN granted to this host "
                             "may not be scanned yet, so retry, and if it stays so check on the "
                             "storage host that a LUN of the target is granted to this "
                             "initiator.\n" +
                             what + "2: no disk of this host yet; asked session 1 to rescan.\n");
    EXPECT_EQ(iscsiadm.calls(), std::vector<Args>{Rescan(1)});
    // This clears only the log. The fake keeps its calls, so the single Rescan(1) expected after
    // attempt 3 is the one from attempt 2; another rescan would make it two.
    log.clear();

    // The foreign sdb stays in the tree and comes first, so answering sdc shows that the tag
    // decides and not the position.
    sysfs.taggedLun(1, "2:0:0:2", "sdc", GrantTag(kHostA));
    ASSERT_TRUE(lookUp(initiator, kIqn));
    EXPECT_EQ(device, "/dev/sdc");
    EXPECT_EQ(log.all(), what + "3: the disk is /dev/sdc.\n");
    EXPECT_EQ(iscsiadm.calls(), std::vector<Args>{Rescan(1)}) << "no rescan once it is found";
}

// A session with no disk at all (only tgt's controller, or a LUN without
// its block device yet) is rescanned like one whose disks are others'; the
// sessions of other targets are left alone.
TEST_F(InitiatorDeviceWait, AsksEachSessionOfTheTargetWithoutOurDiskToRescan) {
    // Sessions 3 and 8 have a LUN but no block device, and session 5 has a disk but belongs to the
    // other target. Only 3 and 8 may be rescanned, and both are named in one log line.
    sysfs.session(3, kIqn, kHostA);
    sysfs.lun(3, "4:0:0:0");
    sysfs.session(5, kOther, kHostA);
    sysfs.lun(5, "6:0:0:1", "sdb");
    sysfs.session(8, kIqn, kHostA);
    sysfs.lun(8, "9:0:0:1");
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs, &log));

    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_EQ(iscsiadm.calls(), (std::vector<Args>{Rescan(3), Rescan(8)}));
    EXPECT_EQ(log.all(), "Device of target " + kIqn +
                             ": attempt 1: no disk of this host yet; asked sessions 3 and 8 to "
                             "rescan.\n");
}

// A rescan that fails is only logged: the lookup answers "not yet" as
// without it, the caller retries, and a hanging iscsiadm is stopped at the
// time limit of local operations.
TEST_F(InitiatorDeviceWait, AFailedRescanIsLoggedAndTheLookupStillAnswersNotYet) {
    const struct {
        const char* what;
        int exitCode;  // -1: hangs
        std::string said;
    } cases[] = {
        {"refused", 1, "iscsiadm exited with 1"},
        {"session gone", 21, "iscsiadm exited with 21"},
        {"hangs", -1, "iscsiadm did not finish within 300 ms and was stopped"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeIscsiadm fake(dir.path());
        FakeSysfs tree(dir.path() / "sys");
        tree.session(3, kIqn, kHostA);
        tree.session(8, kIqn, kHostA);
        // The rule matches session 8 alone, so session 3 is still rescanned successfully and the
        // one log line has to report both outcomes.
        if (c.exitCode < 0)
            fake.hangOn("-m session -r 8 --rescan");
        else
            fake.on("-m session -r 8 --rescan", c.exitCode);
        CapturedLog said;
        ksso::initiator::Settings settings = SettingsFor(fake, tree, &said);
        // Short enough to keep the hanging case quick; the same 300 ms appears in the text
        // expected for it.
        settings.localTimeout = std::chrono::milliseconds(300);
        const OpenIscsi initiator(settings);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(lookUp(initiator, kIqn)) << c.what;
        // Far above the 300 ms limit, so a slow machine passes, while a lookup that waited for the
        // hanging program would not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(fake.calls(), (std::vector<Args>{Rescan(3), Rescan(8)})) << c.what;
        EXPECT_EQ(said.all(),
                  "Device of target " + kIqn +
                      ": attempt 1: no disk of this host yet; asked session 3 to rescan; asking "
                      "session 8 to rescan failed: " +
                      c.said +
                      ". The lookup answers that the device is not there yet, so it is tried "
                      "again; if the disk does not show, check that iscsid runs and that "
                      "\"iscsiadm -m session -r 8 --rescan\" works.\n")
            << c.what;
    }
}

// The attempt number is the count of lookups of that target through one
// initiator object, whatever other targets it looked up in between.
TEST_F(InitiatorDeviceWait, AttemptsCountPerTargetAndPerInitiatorObject) {
    // Only the other target has a session and a disk. Lookups of kIqn therefore fail and those of
    // kOther succeed, which shows that both outcomes count as attempts.
    sysfs.session(1, kOther);
    sysfs.lun(1, "2:0:0:1", "sdb");
    const OpenIscsi first(SettingsFor(iscsiadm, sysfs, &log));
    EXPECT_FALSE(lookUp(first, kIqn));
    EXPECT_TRUE(lookUp(first, kOther));
    EXPECT_FALSE(lookUp(first, kIqn));
    EXPECT_TRUE(lookUp(first, kOther));
    EXPECT_FALSE(lookUp(first, kIqn));
    // A new object starts counting again, so its first lookup of kOther is attempt 1 although the
    // first object had reached 2. Both write to the same log.
    const OpenIscsi second(SettingsFor(iscsiadm, sysfs, &log));
    EXPECT_TRUE(lookUp(second, kOther));

    std::vector<std::string> attempts;
    // The name of the target has a colon too, so the search for the colon starts at the word
    // "attempt": "Device of target iqn.2026-12.com.example:snap-1: attempt 2: no session" is cut
    // to end in "attempt 2".
    for (const std::string& line : log.lines())
        attempts.push_back(line.substr(0, line.find(':', line.find("attempt"))));
    const std::string iqn = "Device of target " + kIqn + ": attempt ";
    const std::string other = "Device of target " + kOther + ": attempt ";
    EXPECT_EQ(attempts, (std::vector<std::string>{iqn + "1", other + "1", iqn + "2", other + "2",
                                                  iqn + "3", other + "1"}));
}

}  // namespace
