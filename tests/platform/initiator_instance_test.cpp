// The initiator library as the plug-in gets it: GetInstance and the class,
// with their settings from registry.ini [Initiator].
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "KsISCSI.h"
#include "initiator/Settings.h"
#include "initiator_support.h"

using namespace initiator_test;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";

// Points the configuration directory at a temporary one for each test and puts the environment
// back afterwards, since the variable belongs to the whole process and would reach later tests.
class InitiatorInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may no longer hold
        // after the setenv below.
        if (const char* old = getenv("KSSO_CONFIG_DIR"))
            savedConfigDir_ = old;
        setenv("KSSO_CONFIG_DIR", (tmp.path() / "etc").c_str(), 1);
    }
    void TearDown() override {
        // A variable that was set, even to an empty value, is restored; one that was absent is
        // removed again.
        if (savedConfigDir_)
            setenv("KSSO_CONFIG_DIR", savedConfigDir_->c_str(), 1);
        else
            unsetenv("KSSO_CONFIG_DIR");
    }
    // The text follows the [Initiator] header directly, so a caller can end it with a further
    // section, as the last test does with [Log].
    void registry(const std::string& initiatorSection) {
        WriteFile(tmp.path() / "etc" / "registry.ini", "[Initiator]\n" + initiatorSection);
    }

    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};

private:
    std::optional<std::string> savedConfigDir_;
};

TEST_F(InitiatorInstance, SettingsComeFromTheRegistryWithDefaults) {
    auto s = ksso::initiator::LoadSettings();  // no registry.ini at all
    EXPECT_EQ(s.iscsiadm, "/usr/sbin/iscsiadm");
    EXPECT_EQ(s.sysfsRoot, "/sys");

    // An empty value counts as not given and yields the default path, and the text from the
    // semicolon on is not part of the value.
    registry("sIscsiadm =\nsSysfsRoot = /tmp/sys  ; a fake tree\n");
    s = ksso::initiator::LoadSettings();
    EXPECT_EQ(s.iscsiadm, "/usr/sbin/iscsiadm");
    EXPECT_EQ(s.sysfsRoot, "/tmp/sys");
}

TEST_F(InitiatorInstance, DrivesTheConfiguredIscsiadmAndSysfs) {
    const fs::path nameFile = tmp.path() / "initiatorname.iscsi";
    // Sessions are told apart by initiator name, so this file must name the host that the fake
    // session 7 belongs to.
    WriteFile(nameFile, "InitiatorName=" + kThisHost + "\n");
    registry("sIscsiadm = " + iscsiadm.program() + "\nsSysfsRoot = " + sysfs.root().string() +
             "\nsInitiatorNameFile = " + nameFile.string() + "\n");
    // The caller owns the returned object. The registry has to be written before this call, which
    // takes the program's path from it.
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    ASSERT_NE(initiator, nullptr);

    // The fake login creates no session, so the tree holds it beforehand, on the port the login
    // uses.
    sysfs.session(7, kIqn);
    sysfs.portal(7, "127.0.0.1", 3261);
    sysfs.lun(7, "8:0:0:0");
    sysfs.lun(7, "8:0:0:1", "sdh", {"sdh1"});
    // Exit code 21 means no records were found. The login therefore makes one with "-o new", and
    // the delete at the end succeeds after its listing without a "-o delete" run.
    iscsiadm.on("-m node -T " + kIqn, 21);
    EXPECT_TRUE(initiator->AddTargetPortal("127.0.0.1:3261"));
    EXPECT_TRUE(initiator->LoginTarget("127.0.0.1:3261", kIqn));
    char buf[1024];
    size_t len = sizeof buf;
    initiator->ExpectLun(kIqn, 1, "SN-H");
    // LUN 1 is there but can't be matched to SN-H without a serial. This failed lookup causes the
    // one rescan in the list of runs below.
    EXPECT_FALSE(initiator->GetPhysicalDevice(kIqn, buf, &len)) << "no unit serial yet";
    sysfs.serial(7, "8:0:0:1", "SN-H");
    // The call writes the name's length into len, so the capacity must be set again before the
    // next one. "/dev/sdh" gives 8, without the terminating null.
    len = sizeof buf;
    ASSERT_TRUE(initiator->GetPhysicalDevice(kIqn, buf, &len));
    EXPECT_STREQ(buf, "/dev/sdh");
    EXPECT_EQ(len, 8u);

    // The scripted logout also removes the session's directory: an exit code of 0 isn't enough for
    // a logoff while sysfs still shows the session.
    iscsiadm.on("* --logout", 0, "", 0, {sysfs.sessionDir(7)});
    EXPECT_TRUE(initiator->LogoffTarget("127.0.0.1", kIqn));
    // The plug-in uses the object as the Linux class without a type check.
    EXPECT_TRUE(static_cast<KsISCSILinuxRedhat*>(initiator.get())
                    ->DeleteiSCSIIQNFromiSCSIAdmDb("127.0.0.1", kIqn));

    EXPECT_EQ(iscsiadm.calls(),
              (std::vector<Args>{
                  {"-m", "discovery", "-t", "sendtargets", "-p", "127.0.0.1:3261", "-I", "default",
                   "-o", "nonpersistent"},
                  {"-m", "node", "-T", kIqn},
                  {"-m", "node", "-o", "new", "-T", kIqn, "-p", "127.0.0.1:3261", "-I", "default"},
                  {"-m", "node", "-T", kIqn, "-p", "127.0.0.1:3261", "-I", "default", "--login"},
                  {"-m", "session", "-r", "7", "--rescan"},
                  {"-m", "node", "-T", kIqn, "-p", "127.0.0.1:3261", "-I", "default", "--logout"},
                  {"-m", "node", "-T", kIqn}}));
}

TEST_F(InitiatorInstance, NoInstanceWhenIscsiadmCannotRun) {
    registry("sIscsiadm = " + (tmp.path() / "missing" / "iscsiadm").string() + "\n");
    EXPECT_EQ(GetInstance(), nullptr);

    // The script itself would succeed, so the missing execute permission alone decides this case.
    WriteFile(tmp.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    registry("sIscsiadm = " + (tmp.path() / "not-executable").string() + "\n");
    EXPECT_EQ(GetInstance(), nullptr);
}

// An iscsiadm that is executable but fails gives an instance: its first run
// says why, and a release that cannot log our session off answers false
// (the record stays "release requested") instead of a soft unmount that
// would report the still-attached disk released.
TEST_F(InitiatorInstance, AnIscsiadmThatRunsButFailsSaysWhyAtItsFirstRun) {
    const fs::path nameFile = tmp.path() / "initiatorname.iscsi";
    WriteFile(nameFile, "InitiatorName=" + kThisHost + "\n");
    const fs::path logFile = tmp.path() / "platform.log";
    registry("sIscsiadm = " + iscsiadm.program() + "\nsSysfsRoot = " + sysfs.root().string() +
             "\nsInitiatorNameFile = " + nameFile.string() +
             "\n[Log]\nsLogFile = " + logFile.string() + "\n");
    // The pattern matches every run, so discovery and logout both fail. Creating the instance
    // still works because it runs nothing, as the empty call list shows.
    iscsiadm.on("*", 12, "", 0);
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    ASSERT_NE(initiator, nullptr);
    EXPECT_TRUE(iscsiadm.calls().empty());
    EXPECT_FALSE(initiator->AddTargetPortal("127.0.0.1:3261"));

    // With a session of ours present the logoff has something to end; without one it would succeed
    // and prove nothing.
    sysfs.session(7, kIqn);
    sysfs.portal(7, "127.0.0.1", 3261);
    sysfs.lun(7, "8:0:0:1", "sdh");
    EXPECT_FALSE(initiator->LogoffTarget("127.0.0.1", kIqn));
    // The log is read while the initiator still exists, so its lines must reach the file without
    // waiting for its destruction.
    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Discovery on 127.0.0.1:3261 failed: iscsiadm exited with 12"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the logout of session 7"), std::string::npos) << log;
}

}  // namespace
