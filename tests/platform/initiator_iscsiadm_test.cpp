// The initiator operations against a scripted iscsiadm: the argument vectors
// they run and how they read the answers.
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

class InitiatorIscsiadm : public ::testing::Test {
protected:
    OpenIscsi initiator() const { return OpenIscsi(SettingsFor(iscsiadm, sysfs)); }
    std::vector<Args> calls() const { return iscsiadm.calls(); }

    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
};

Args Login(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "--login"};
}
Args NewRecord(const std::string& portal) {
    return {"-m", "node", "-o", "new", "-T", kIqn, "-p", portal};
}
Args Logout(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "--logout"};
}
Args Delete(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "-o", "delete"};
}
const Args kSessions = {"-m", "session"};
const Args kNodes = {"-m", "node"};

TEST_F(InitiatorIscsiadm, DiscoveryIsSendtargetsOnTheFullPortal) {
    const struct {
        std::string portal, dashP;
    } cases[] = {
        {"127.0.0.1:3261", "127.0.0.1:3261"},
        {"storage-a", "storage-a:3260"},
        {"fd00::5", "[fd00::5]:3260"},
        {"[fd00::5]:3262", "[fd00::5]:3262"},
    };
    std::vector<Args> want;
    for (const auto& c : cases) {
        EXPECT_TRUE(initiator().addTargetPortal(c.portal)) << c.portal;
        want.push_back({"-m", "discovery", "-t", "sendtargets", "-p", c.dashP});
    }
    EXPECT_EQ(calls(), want);
}

TEST_F(InitiatorIscsiadm, DiscoveryFailsOnRefusalOrNoTargets) {
    for (int code : {4, 8, 21, 24}) {
        FakeIscsiadm fresh(tmp.path() / std::to_string(code));
        fresh.on("-m discovery *", code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).addTargetPortal("127.0.0.1")) << code;
    }
}

TEST_F(InitiatorIscsiadm, LoginThroughAnExistingRecordOrSession) {
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3261", kIqn));
    iscsiadm.on("* --login", 15);  // already logged in
    EXPECT_TRUE(initiator().loginTarget("[fd00::5]:3262", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{Login("127.0.0.1:3261"), Login("[fd00::5]:3262")}));
}

// Behind address translation discovery records the portal the target sees
// itself on; the portal we were given must get a record of its own.
TEST_F(InitiatorIscsiadm, LoginCreatesTheRecordDiscoveryDidNotMake) {
    iscsiadm.on("* --login", 21, "", 1);
    EXPECT_TRUE(initiator().loginTarget("10.0.2.100:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{Login("10.0.2.100:3260"), NewRecord("10.0.2.100:3260"),
                                          Login("10.0.2.100:3260")}));
}

TEST_F(InitiatorIscsiadm, LoginFailures) {
    const struct {
        const char* what;
        const char* glob;
        int code;
        size_t runs;
    } cases[] = {
        {"refused login", "* --login", 19, 1},
        {"authorisation", "* --login", 24, 1},
        {"record not created", "* -o new *", 6, 3},  // 6 is tried twice
        {"no record after creating it", "* --login", 21, 3},
    };
    for (const auto& c : cases) {
        FakeIscsiadm fresh(tmp.path() / c.what);
        if (std::string(c.what) == "record not created")
            fresh.on("* --login", 21);
        fresh.on(c.glob, c.code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).loginTarget("127.0.0.1:3260", kIqn))
            << c.what;
        EXPECT_EQ(fresh.calls().size(), c.runs) << c.what;
    }
}

TEST_F(InitiatorIscsiadm, LoginWithoutAPortUsesTheRecordOnThatHost) {
    iscsiadm.on("-m node", 0,
                "127.0.0.1:3261,1 iqn.2026-12.com.example:other\n"
                "127.0.0.2:3262,1 " +
                    kIqn + "\n127.0.0.1:3263,1 " + kIqn + "\n");
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes, Login("127.0.0.1:3263")}));
}

TEST_F(InitiatorIscsiadm, LoginWithoutAPortOrRecordUsesTheDefaultPort) {
    iscsiadm.on("-m node", 21);
    iscsiadm.on("* --login", 21, "", 1);
    EXPECT_TRUE(initiator().loginTarget("storage-a", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes, Login("storage-a:3260"),
                                          NewRecord("storage-a:3260"), Login("storage-a:3260")}));
}

TEST_F(InitiatorIscsiadm, LogoffEndsEverySessionOfTheTargetOnTheHost) {
    iscsiadm.on("-m session", 0,
                "tcp: [1] 127.0.0.1:3260,1 " + kIqn +
                    " (non-flash)\n"
                    "tcp: [2] 127.0.0.1:3261,1 " +
                    kIqn +
                    " (non-flash)\n"
                    "tcp: [3] 127.0.0.2:3260,1 " +
                    kIqn +
                    " (non-flash)\n"
                    "tcp: [4] 127.0.0.1:3262,1 iqn.2026-12.com.example:other (non-flash)\n");
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(),
              (std::vector<Args>{kSessions, Logout("127.0.0.1:3260"), Logout("127.0.0.1:3261")}));
}

TEST_F(InitiatorIscsiadm, LogoffWithNoSessionLeftSucceeds) {
    iscsiadm.on("-m session", 21);
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kSessions}));

    FakeIscsiadm others(tmp.path() / "others");
    others.on("-m session", 0, "tcp: [4] 127.0.0.1:3262,1 iqn.2026-12.com.example:other\n");
    EXPECT_TRUE(OpenIscsi(SettingsFor(others, sysfs)).logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(others.calls().size(), 1u);

    FakeIscsiadm raced(tmp.path() / "raced");  // gone between listing and logout
    raced.on("-m session", 0, "tcp: [4] [fd00::5]:3262,1 " + kIqn + "\n");
    raced.on("* --logout", 21);
    EXPECT_TRUE(OpenIscsi(SettingsFor(raced, sysfs)).logoffTarget("fd00::5", kIqn));
    EXPECT_EQ(raced.calls().back(), Logout("[fd00::5]:3262"));
}

TEST_F(InitiatorIscsiadm, LogoffFailsWhenASessionStays) {
    iscsiadm.on("-m session", 0,
                "tcp: [1] 127.0.0.1:3260,1 " + kIqn + "\ntcp: [2] 127.0.0.1:3261,1 " + kIqn + "\n");
    iscsiadm.on("* -p 127.0.0.1:3260 --logout", 8);
    EXPECT_FALSE(initiator().logoffTarget("127.0.0.1", kIqn));
    // The other session is still logged out.
    EXPECT_EQ(calls().back(), Logout("127.0.0.1:3261"));

    FakeIscsiadm broken(tmp.path() / "broken");
    broken.on("-m session", 1);
    EXPECT_FALSE(OpenIscsi(SettingsFor(broken, sysfs)).logoffTarget("127.0.0.1", kIqn));
}

TEST_F(InitiatorIscsiadm, DeleteRemovesTheTargetsRecordsOnTheHost) {
    iscsiadm.on("-m node", 0,
                "127.0.0.1:3260,1 " + kIqn + "\n127.0.0.1:3261,4294967295 " + kIqn +
                    "\n127.0.0.1:3261,2 " + kIqn + "\n10.0.2.100:3260,1 " + kIqn +
                    "\n127.0.0.1:3260,1 iqn.2026-12.com.example:other\n");
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(),
              (std::vector<Args>{kNodes, Delete("127.0.0.1:3260"), Delete("127.0.0.1:3261")}));
}

TEST_F(InitiatorIscsiadm, DeleteWithNoRecordLeftSucceeds) {
    iscsiadm.on("-m node", 21);
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes}));

    FakeIscsiadm inUse(tmp.path() / "in-use");  // a session still uses the record
    inUse.on("-m node", 0, "127.0.0.1:3260,1 " + kIqn + "\n");
    inUse.on("* -o delete", 15);
    EXPECT_FALSE(OpenIscsi(SettingsFor(inUse, sysfs)).deleteNodeRecords("127.0.0.1", kIqn));
}

TEST_F(InitiatorIscsiadm, ADatabaseFailureIsTriedOnceMore) {
    iscsiadm.on("* --login", 6, "", 1);
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{Login("127.0.0.1:3260"), Login("127.0.0.1:3260")}));
}

// Nothing from outside may reach iscsiadm as an option or a second portal.
TEST_F(InitiatorIscsiadm, RefusesBadNamesWithoutRunningIscsiadm) {
    const OpenIscsi i = initiator();
    for (const char* bad : {"-x", "--login", "", "IQN.X", "iqn.x y"}) {
        EXPECT_FALSE(i.loginTarget("127.0.0.1", bad));
        EXPECT_FALSE(i.logoffTarget("127.0.0.1", bad));
        EXPECT_FALSE(i.deleteNodeRecords("127.0.0.1", bad));
    }
    for (const char* bad : {"-oProxy", "-p", "127.0.0.1:3260,2", "host:port", "a b", ""}) {
        EXPECT_FALSE(i.addTargetPortal(bad)) << bad;
        EXPECT_FALSE(i.loginTarget(bad, kIqn)) << bad;
        EXPECT_FALSE(i.logoffTarget(bad, kIqn)) << bad;
        EXPECT_FALSE(i.deleteNodeRecords(bad, kIqn)) << bad;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(InitiatorIscsiadm, AHangingIscsiadmIsStoppedByItsTimeLimit) {
    iscsiadm.hangOn("-m discovery *");
    auto settings = SettingsFor(iscsiadm, sysfs);
    settings.networkTimeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenIscsi(settings).addTargetPortal("127.0.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(InitiatorIscsiadm, RunsOnlyWhenIscsiadmCanBeExecuted) {
    EXPECT_TRUE(initiator().canRun());
    EXPECT_EQ(calls(), (std::vector<Args>{{"--version"}}));

    auto missing = SettingsFor(iscsiadm, sysfs);
    missing.iscsiadm = (tmp.path() / "no-such-iscsiadm").string();
    EXPECT_FALSE(OpenIscsi(missing).canRun());
}

}  // namespace
