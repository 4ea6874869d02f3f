// The device lookup the plug-in retries after a login: what each attempt
// logs, and the rescan it asks for while this host's disk is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "initiator/OpenIscsi.h"
#include "initiator_support.h"

using namespace initiator_test;
using ksso::initiator::OpenIscsi;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";
const std::string kOther = "iqn.2026-12.com.example:snap-2";
const std::string kHostA = "iqn.2026-12.com.example:mount-a";

// The session id follows -r as an argument of its own, so Rescan(8) stands for "-m session -r 8
// --rescan", the same words the failure test scripts its fake with.
Args Rescan(int sid) {
    return {"-m", "session", "-r", std::to_string(sid), "--rescan"};
}

class InitiatorDeviceWait : public ::testing::Test {
protected:
    // getPhysicalDevice gets the address of len, so the buffer's size is set afresh for each call.
    // A failed lookup empties device: a name left by an earlier one can't satisfy a later check.
    bool lookUp(const OpenIscsi& initiator, const std::string& iqn) {
        char buf[64];
        size_t len = sizeof buf;
        const bool found = initiator.getPhysicalDevice(iqn, buf, &len);
        device = found ? buf : "";
        return found;
    }

    // Members are built in the order declared and destroyed in reverse: tmp must stay first,
    // because the two fakes take their paths from it.
    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
    std::string device;
};

// The portal is fixed to the one the tests here log in through; only the target varies.
Args Login(const std::string& iqn) {
    return {"-m", "node", "-T", iqn, "-p", "127.0.0.1:3260", "-I", "default", "--login"};
}
const Args kRecords = {"-m", "node", "-T", kIqn};
// The target's listing shows our record of the portal (an earlier map's):
// the login goes through it.
void OurRecordListed(FakeIscsiadm& iscsiadm) {
    // The record's address, port and iface match the login's, so the login runs without a "-o new"
    // before it. The exact list of runs at the end of the tests depends on this.
    iscsiadm.on("-m node -T " + kIqn, 0,
                "# BEGIN RECORD 2.1.8\nnode.name = " + kIqn +
                    "\nnode.tpgt = 1\niface.iscsi_ifacename = default\nnode.discovery_type = "
                    "static\nnode.conn[0].address = 127.0.0.1\nnode.conn[0].port = 3260\n# END "
                    "RECORD\n");
}

TEST_F(InitiatorDeviceWait, TheRetryFindsTheRecordedLunOnceItIsScanned) {
    OurRecordListed(iscsiadm);
    // One object must serve all three attempts: the login, the expected LUN and the attempt count
    // belong to it.
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs, &log));
    ASSERT_TRUE(initiator.loginTarget("127.0.0.1:3260", kIqn));
    initiator.expectLun(kIqn, 2, "SN-2");
    const std::string what = "Device of target " + kIqn + ": attempt ";

    // The scripted login succeeds but puts no session into the fake sysfs, so the lookup has no
    // session id to rescan. Only the log line tells this case from a disk that is merely late.
    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_EQ(log.all(), what +
                             "1: no logged-in session of the target through 127.0.0.1:3260 on "
                             "iface default as " +
                             kThisHost +
                             "; there is nothing to rescan. Check that the login succeeded and "
                             "that the storage host answers, then look the device up again.\n");
    log.clear();

    sysfs.session(1, kIqn);
    // The last number of the address is the LUN: 2:0:0:1 is LUN 1. With a disk present but LUN 2
    // and SN-2 expected, the lookup must refuse sdb rather than hand out the wrong disk.
    sysfs.lun(1, "2:0:0:1", "sdb");
    sysfs.serial(1, "2:0:0:1", "SN-1");
    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_EQ(log.all(), what +
                             "2: found LUN 1 serial SN-1 at 127.0.0.1:3260, the record names LUN "
                             "2 serial SN-2; a LUN not scanned yet may show after a rescan; "
                             "asked session 1 to rescan.\n");
    log.clear();

    // The fake rescan changes nothing in the tree, so the test adds the disk itself. LUN 1 stays
    // beside it, and the lookup has to choose sdc by LUN and serial.
    sysfs.lun(1, "2:0:0:2", "sdc");
    sysfs.serial(1, "2:0:0:2", "SN-2");
    ASSERT_TRUE(lookUp(initiator, kIqn));
    EXPECT_EQ(device, "/dev/sdc");
    EXPECT_EQ(log.all(), what + "3: the disk is /dev/sdc in session 1, LUN 2 serial SN-2.\n");
    // Three lookups lead to one rescan, from attempt 2: attempt 1 had no session to ask and
    // attempt 3 found its disk.
    EXPECT_EQ(iscsiadm.calls(), (std::vector<Args>{kRecords, Login(kIqn), Rescan(1)}))
        << "no rescan once it is found";
}

// Which session is ours is known only from our login: without one nothing
// is handed, whatever sysfs shows.
TEST_F(InitiatorDeviceWait, NothingIsHandedWithoutALoginThroughThisObject) {
    // Session and disk are complete before the lookup, so the missing login is the one thing that
    // can make it fail.
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", "sdb");
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs, &log));
    EXPECT_FALSE(lookUp(initiator, kIqn));
    EXPECT_NE(log.all().find("no login to the target went through this initiator object"),
              std::string::npos)
        << log.all();
    // Without a login of its own the object doesn't even list records or ask the visible session
    // to rescan.
    EXPECT_TRUE(iscsiadm.calls().empty());
}

// Only our session is asked to rescan; a rescan that fails is only logged:
// the lookup answers "not yet" as without it, the caller retries, and a
// hanging iscsiadm is stopped at the time limit of local operations.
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
        // Each case has its own directory and fakes, so scripted answers and recorded runs don't
        // carry over from one case to the next.
        TempDir dir;
        FakeIscsiadm fake(dir.path());
        FakeSysfs tree(dir.path() / "sys");
        // Session 3 is for the same target and has the lower id, so a choice by target name alone
        // could pick it. The expected runs name session 8 only.
        tree.session(3, kIqn, kHostA);  // another initiator's: left alone
        tree.session(8, kIqn);
        tree.lun(8, "9:0:0:0");  // only the controller so far
        if (c.exitCode < 0)
            fake.hangOn("-m session -r 8 --rescan");
        else
            fake.on("-m session -r 8 --rescan", c.exitCode);
        OurRecordListed(fake);
        CapturedLog said;
        ksso::initiator::Settings settings = SettingsFor(fake, tree, &said);
        // The limit is set before the object is built from these settings. The hanging case finds
        // the same 300 ms in its log line.
        settings.localTimeout = std::chrono::milliseconds(300);
        const OpenIscsi initiator(settings);
        ASSERT_TRUE(initiator.loginTarget("127.0.0.1:3260", kIqn));
        initiator.expectLun(kIqn, 1, "SN-1");

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(lookUp(initiator, kIqn)) << c.what;
        // The bound is far above the 300 ms limit, so a slow machine passes while a lookup that
        // waits for the hanging program does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(fake.calls(), (std::vector<Args>{kRecords, Login(kIqn), Rescan(8)})) << c.what;
        EXPECT_EQ(said.all(),
                  "Device of target " + kIqn +
                      ": attempt 1: found no disk at 127.0.0.1:3260, the record names LUN 1 "
                      "serial SN-1; a LUN not scanned yet may show after a rescan; asking "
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
    // Only kOther gets a session, so lookups of kIqn keep failing while those of kOther succeed.
    // Both outcomes must raise the count.
    sysfs.session(1, kOther);
    sysfs.lun(1, "2:0:0:1", "sdb");
    const OpenIscsi first(SettingsFor(iscsiadm, sysfs, &log));
    ASSERT_TRUE(first.loginTarget("127.0.0.1:3260", kIqn));
    ASSERT_TRUE(first.loginTarget("127.0.0.1:3260", kOther));
    EXPECT_FALSE(lookUp(first, kIqn));
    EXPECT_TRUE(lookUp(first, kOther));
    EXPECT_FALSE(lookUp(first, kIqn));
    EXPECT_TRUE(lookUp(first, kOther));
    EXPECT_FALSE(lookUp(first, kIqn));
    // The second object writes to the same log but needs its own login, and its first lookup of
    // kOther is attempt 1 again although the first object made two.
    const OpenIscsi second(SettingsFor(iscsiadm, sysfs, &log));
    ASSERT_TRUE(second.loginTarget("127.0.0.1:3260", kOther));
    EXPECT_TRUE(lookUp(second, kOther));

    std::vector<std::string> attempts;
    // The target name holds a colon itself, so the cut is at the first colon after "attempt":
    // "Device of target iqn.2026-12.com.example:snap-1: attempt 2: ..." keeps everything up to the
    // 2. A line without that word would stay whole and break the comparison, so this also shows
    // that each lookup logs one line and the logins none.
    for (const std::string& line : log.lines())
        attempts.push_back(line.substr(0, line.find(':', line.find("attempt"))));
    const std::string iqn = "Device of target " + kIqn + ": attempt ";
    const std::string other = "Device of target " + kOther + ": attempt ";
    EXPECT_EQ(attempts, (std::vector<std::string>{iqn + "1", other + "1", iqn + "2", other + "2",
                                                  iqn + "3", other + "1"}));
}

}  // namespace
