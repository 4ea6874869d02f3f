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

// Every operation runs against a fake that records its calls and answers by rules. The tests check
// both the result and the exact list of commands, since a command too many can be as wrong as a
// missing one.
class InitiatorIscsiadm : public ::testing::Test {
protected:
    // Each call builds a new object, but they share the fake, the sysfs tree and the log. Calls
    // from several operations in one test therefore add up in calls().
    OpenIscsi initiator() { return OpenIscsi(SettingsFor(iscsiadm, sysfs, &log)); }
    std::vector<Args> calls() const { return iscsiadm.calls(); }

    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
};

// Every run that touches a record or a session names our iface.
Args Login(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "-I", "default", "--login"};
}
Args NewRecord(const std::string& portal) {
    return {"-m", "node", "-o", "new", "-T", kIqn, "-p", portal, "-I", "default"};
}
Args Discovery(const std::string& portal) {
    return {"-m",   "discovery", "-t",      "sendtargets", "-p",
            portal, "-I",        "default", "-o",          "nonpersistent"};
}
Args Logout(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "-I", "default", "--logout"};
}
Args Delete(const std::string& portal) {
    return {"-m", "node", "-T", kIqn, "-p", portal, "-I", "default", "-o", "delete"};
}
const Args kRecords = {"-m", "node", "-T", kIqn};
const std::string kRecordsGlob = "-m node -T " + kIqn;

// A record as "iscsiadm -m node -T IQN" prints it, cut to the fields that
// matter and a few look-alikes; no discovery host for a record made by hand.
std::string Record(const std::string& host, int port, const std::string& discoveryHost = "",
                   int discoveryPort = 0, const std::string& iqn = kIqn, int tpgt = 1,
                   const std::string& iface = "default") {
    const bool manual = discoveryHost.empty();
    return "# BEGIN RECORD 2.1.8\nnode.name = " + iqn + "\nnode.tpgt = " + std::to_string(tpgt) +
           "\niface.iscsi_ifacename = " + iface +
           "\niface.ipaddress = <empty>\niface.discovery_auth = <empty>\n"
           "node.discovery_address = " +
           (manual ? "<empty>" : discoveryHost) +
           "\nnode.discovery_port = " + std::to_string(discoveryPort) +
           "\nnode.discovery_type = " + (manual ? "static" : "send_targets") +
           "\nnode.conn[0].address = " + host + "\nnode.conn[0].port = " + std::to_string(port) +
           "\nnode.conn[0].startup = manual\n# END RECORD\n";
}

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
        want.push_back(Discovery(c.dashP));
    }
    EXPECT_EQ(calls(), want);
}

TEST_F(InitiatorIscsiadm, DiscoveryFailsOnRefusalOrNoTargets) {
    // Code 21 is a failure here, although logoff and delete take it as success: a discovery that
    // finds no target leaves nothing to log in to.
    for (int code : {4, 8, 21, 24}) {
        FakeIscsiadm fresh(tmp.path() / std::to_string(code));
        fresh.on("-m discovery *", code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).addTargetPortal("127.0.0.1")) << code;
    }
}

// The target's records are listed before the login: a record of ours (an
// earlier map's) or another tool's at that portal is logged in through, and
// never made anew over.
TEST_F(InitiatorIscsiadm, LoginThroughAnExistingRecordOrSession) {
    iscsiadm.on(kRecordsGlob, 0,
                Record("127.0.0.1", 3261) + Record("fd00::5", 3262) +
                    Record("127.0.0.1", 3263, "", 0, kIqn, -1) +    // another tool's, by hand
                    Record("127.0.0.1", 3264, "127.0.0.1", 3264));  // a discovery's
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3261", kIqn));
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3263", kIqn));
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3264", kIqn));
    iscsiadm.on("* --login", 15);  // already logged in
    EXPECT_TRUE(initiator().loginTarget("[fd00::5]:3262", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{
                           kRecords, Login("127.0.0.1:3261"), kRecords, Login("127.0.0.1:3263"),
                           kRecords, Login("127.0.0.1:3264"), kRecords, Login("[fd00::5]:3262")}));
}

// Behind address translation discovery records the portal the target sees
// itself on; the portal we were given must get a record of its own, with the
// portal group tag that discovery through it recorded: open-iscsi stores a
// record without a tag in one file per portal, for whichever iface wrote it
// last, so another tool's record of that portal would be lost.
TEST_F(InitiatorIscsiadm, LoginCreatesTheRecordDiscoveryDidNotMake) {
    iscsiadm.on(kRecordsGlob, 21, "", 1);
    EXPECT_TRUE(initiator().loginTarget("10.0.2.100:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords, NewRecord("10.0.2.100:3260"),
                                          Login("10.0.2.100:3260")}));

    FakeIscsiadm tagged(tmp.path() / "tagged");
    tagged.on(kRecordsGlob, 0,
              Record("127.0.0.1", 44535, "10.0.2.101", 3260, kIqn, 3) +
                  Record("127.0.0.1", 44535, "10.0.2.100", 3260, kIqn, 2));
    EXPECT_TRUE(OpenIscsi(SettingsFor(tagged, sysfs)).loginTarget("10.0.2.100:3260", kIqn));
    EXPECT_EQ(tagged.calls()[1], NewRecord("10.0.2.100:3260,2"));
}

// The tag comes from what our discovery through that portal answered, not
// from the records listed before ours is made. What that answer says about
// records is never taken for the node database's state: another tool may
// have made our portal's record since (the listing shows it, the login goes
// through it and nothing is overwritten) or deleted one (the listing shows
// none and the record is made); one deleted between the listing and the
// login is made after a second listing.
TEST_F(InitiatorIscsiadm, TheTagOfOurDiscoverysAnswerNamesTheRecordMade) {
    const std::string announced =
        "127.0.0.1:44535,5 " + kIqn + "\n127.0.0.1:44535,9 iqn.2026-12.com.example:other\n";
    const Args discovery = Discovery("10.0.2.100:3260");
    const std::string anothers = Record("10.0.2.100", 3260, "", 0, kIqn, -1);
    struct Case {
        const char* what;
        std::string listed;  // the target's records, at the first listing
        int firstLogin;      // 21: the record listed went before the login
        std::string discoveredOn;
        std::vector<Args> runs;
    };
    const Case cases[] = {
        {"no record at our portal",
         "",
         0,
         "10.0.2.100:3260",
         {discovery, kRecords, NewRecord("10.0.2.100:3260,5"), Login("10.0.2.100:3260")}},
        {"a record made since by another tool",
         anothers,
         0,
         "10.0.2.100:3260",
         {discovery, kRecords, Login("10.0.2.100:3260")}},
        {"a record deleted between the listing and the login",
         anothers,
         21,
         "10.0.2.100:3260",
         {discovery, kRecords, Login("10.0.2.100:3260"), kRecords, NewRecord("10.0.2.100:3260,5"),
          Login("10.0.2.100:3260")}},
        {"discovery through another portal",
         "",
         0,
         "10.0.2.101:3260",
         {Discovery("10.0.2.101:3260"), kRecords, NewRecord("10.0.2.100:3260"),
          Login("10.0.2.100:3260")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIscsiadm fresh(tmp.path() / c.what);
        fresh.on("-m discovery *", 0, announced);
        fresh.on("* --login", c.firstLogin, "", 1);
        if (!c.listed.empty())
            fresh.on(kRecordsGlob, 0, c.listed, 1);
        fresh.on(kRecordsGlob, 21);
        const OpenIscsi o(SettingsFor(fresh, sysfs));
        ASSERT_TRUE(o.addTargetPortal(c.discoveredOn));
        EXPECT_TRUE(o.loginTarget("10.0.2.100:3260", kIqn));
        EXPECT_EQ(fresh.calls(), c.runs);
    }
}

TEST_F(InitiatorIscsiadm, LoginFailures) {
    const struct {
        const char* what;
        bool ours;  // our record is listed
        const char* glob;
        int code;
        size_t runs;
    } cases[] = {
        {"refused login", true, "* --login", 19, 2},
        {"authorisation", true, "* --login", 24, 2},
        {"record not created", false, "* -o new *", 6, 3},           // 6 is tried twice
        {"no record after creating it", false, "* --login", 21, 4},  // and the record made goes
    };
    for (const auto& c : cases) {
        FakeIscsiadm fresh(tmp.path() / c.what);
        if (c.ours)
            fresh.on(kRecordsGlob, 0, Record("127.0.0.1", 3260));
        fresh.on(c.glob, c.code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).loginTarget("127.0.0.1:3260", kIqn))
            << c.what;
        EXPECT_EQ(fresh.calls().size(), c.runs) << c.what;
    }
}

// A record made for a login that then failed is deleted again: it would
// carry our discovery and logins later, with any CHAP secret put into it.
TEST_F(InitiatorIscsiadm, AFailedLoginDeletesTheRecordItMade) {
    iscsiadm.on("* --login", 19);
    iscsiadm.on(kRecordsGlob, 21);
    EXPECT_FALSE(initiator().loginTarget("10.0.2.100:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords, NewRecord("10.0.2.100:3260"),
                                          Login("10.0.2.100:3260"), Delete("10.0.2.100:3260")}));
}

// open-iscsi keeps a record without a portal group tag in one file of its
// portal for every iface, and making ours there would replace it: another
// iface's such record is left alone, and the login refused.
TEST_F(InitiatorIscsiadm, AnotherIfacesUntaggedRecordIsNeverReplacedByOurs) {
    iscsiadm.on(kRecordsGlob, 0,
                Record("127.0.0.1", 3261, "", 0, kIqn, -1, "other-tool") +
                    Record("127.0.0.1", 3260, "", 0, kIqn, -1, "other-tool"));
    EXPECT_FALSE(initiator().loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords}));
    EXPECT_NE(log.all().find("refused: iface other-tool has a node record of the target for "
                             "that portal without a portal group tag"),
              std::string::npos)
        << log.all();

    // A listing that is not whole cannot tell: nothing is made either.
    FakeIscsiadm broken(tmp.path() / "broken");
    broken.on(kRecordsGlob, 4);
    EXPECT_FALSE(OpenIscsi(SettingsFor(broken, sysfs)).loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_EQ(broken.calls(), (std::vector<Args>{kRecords}));
}

// One listing tells the port and whose record is there.
TEST_F(InitiatorIscsiadm, LoginWithoutAPortUsesTheRecordOnThatHost) {
    iscsiadm.on(kRecordsGlob, 0,
                Record("127.0.0.1", 3261, "", 0, "iqn.2026-12.com.example:other") +
                    Record("127.0.0.2", 3262) + Record("127.0.0.1", 3263));
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords, Login("127.0.0.1:3263")}));
}

TEST_F(InitiatorIscsiadm, LoginWithoutAPortOrRecordUsesTheDefaultPort) {
    iscsiadm.on(kRecordsGlob, 21);
    EXPECT_TRUE(initiator().loginTarget("storage-a", kIqn));
    EXPECT_EQ(calls(),
              (std::vector<Args>{kRecords, NewRecord("storage-a:3260"), Login("storage-a:3260")}));
}

// A session in sysfs and a logout that ends it there, as iscsiadm would.
void LoggedIn(FakeSysfs& sysfs, FakeIscsiadm& iscsiadm, int sid, const std::string& portal) {
    sysfs.session(sid, kIqn);
    const size_t colon = portal.rfind(':');
    sysfs.portal(sid, portal.substr(0, colon), std::stoi(portal.substr(colon + 1)));
    iscsiadm.on("* -p " + portal + " -I default --logout", 0, "", 0,
                {sysfs.sessionDir(sid), sysfs.root() / "class" / "iscsi_connection" /
                                            ("connection" + std::to_string(sid) + ":0")});
}

// Only our sessions of the target on that host are logged out: through our
// iface, with our initiator name, in any state. Another storage host's, another
// tool's iface's and another initiator's sessions stay.
TEST_F(InitiatorIscsiadm, LogoffEndsOnlyOurSessionsOfTheTargetOnTheHost) {
    LoggedIn(sysfs, iscsiadm, 1, "127.0.0.1:3260");
    LoggedIn(sysfs, iscsiadm, 2, "127.0.0.1:3261");
    LoggedIn(sysfs, iscsiadm, 6, "127.0.0.1:3262");
    sysfs.state(6, "FAILED");  // in recovery: it holds its disk all the same
    sysfs.session(3, kIqn);
    sysfs.portal(3, "127.0.0.2", 3260);
    sysfs.session(4, kIqn);
    sysfs.iface(4, "other-tool");
    sysfs.session(5, kIqn, "iqn.2026-12.com.example:someone-else");
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn)) << log.all();
    EXPECT_EQ(calls(), (std::vector<Args>{Logout("127.0.0.1:3260"), Logout("127.0.0.1:3261"),
                                          Logout("127.0.0.1:3262")}));
    for (int sid : {3, 4, 5})
        EXPECT_TRUE(fs::exists(sysfs.sessionDir(sid))) << sid;
}

TEST_F(InitiatorIscsiadm, LogoffWithNoSessionOfOursSucceeds) {
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn));
    sysfs.session(4, kIqn);
    sysfs.iface(4, "other-tool");
    sysfs.session(5, "iqn.2026-12.com.example:other");
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// A disk of our session that is mounted or held (or one of its partitions
// is) keeps every session of the target logged in.
TEST_F(InitiatorIscsiadm, LogoffIsRefusedWhileADiskIsInUse) {
    const struct {
        const char* what;
        void (*use)(const fs::path& block, const fs::path& mountInfo);
        std::string said;
    } uses[] = {
        {"the disk mounted",
         [](const fs::path&, const fs::path& m) {
             WriteFile(m, "36 25 8:16 / /mnt/restore rw,relatime shared:1 - ext4 /dev/sdb rw\n");
         },
         "/dev/sdb is mounted at /mnt/restore"},
        {"a partition mounted",
         [](const fs::path& b, const fs::path& m) {
             WriteFile(b / "sdb" / "sdb1" / "partition", "1\n");
             WriteFile(b / "sdb" / "sdb1" / "dev", "8:17\n");
             WriteFile(m, "36 25 8:17 / /restore rw - xfs /dev/sdb1 rw\n");
         },
         "/dev/sdb1 is mounted at /restore"},
        {"a device-mapper holder",
         [](const fs::path& b, const fs::path&) { fs::create_directories(b / "sdb/holders/dm-0"); },
         "/dev/sdb is held by dm-0"},
        {"a partition held by md",
         [](const fs::path& b, const fs::path&) {
             WriteFile(b / "sdb" / "sdb2" / "partition", "2\n");
             fs::create_directories(b / "sdb/sdb2/holders/md127");
         },
         "/dev/sdb2 is held by md127"},
    };
    for (const auto& u : uses) {
        FakeIscsiadm fresh(tmp.path() / u.what);
        FakeSysfs tree(tmp.path() / u.what / "sys");
        LoggedIn(tree, fresh, 1, "127.0.0.1:3260");
        tree.lun(1, "2:0:0:1", "sdc");
        LoggedIn(tree, fresh, 2, "127.0.0.1:3261");  // the other job's snapshot
        tree.lun(2, "3:0:0:1", "sdb");
        const fs::path block = tree.root() / "block";
        WriteFile(block / "sdb" / "dev", "8:16\n");
        WriteFile(block / "sdc" / "dev", "8:32\n");
        auto settings = SettingsFor(fresh, tree);
        CapturedLog caseLog;
        settings.log = caseLog.sink();
        settings.mountInfo = (tmp.path() / u.what / "mountinfo").string();
        WriteFile(settings.mountInfo, "");
        u.use(block, settings.mountInfo);
        EXPECT_FALSE(OpenIscsi(settings).logoffTarget("127.0.0.1", kIqn)) << u.what;
        EXPECT_TRUE(fresh.calls().empty()) << u.what;
        ASSERT_EQ(caseLog.lines().size(), 1u) << caseLog.all();
        EXPECT_NE(caseLog.lines()[0].find("Logoff of target " + kIqn +
                                          " on 127.0.0.1 refused, nothing was logged out: " +
                                          u.said + ", a disk of session 2 (127.0.0.1:3261"),
                  std::string::npos)
            << u.what << ": " << caseLog.all();
        EXPECT_NE(caseLog.lines()[0].find("unmount it"), std::string::npos);
    }
}

// True only on evidence that none of our sessions is left.
TEST_F(InitiatorIscsiadm, LogoffFailsClosed) {
    sysfs.session(1, kIqn);
    iscsiadm.on("* --logout", 8, "", 1);
    EXPECT_FALSE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_NE(log.all().find("failed: the logout of session 1 (127.0.0.1:3260, iface default, " +
                             kThisHost +
                             ", LOGGED_IN) did not succeed: iscsiadm exited with 8. The session "
                             "stays"),
              std::string::npos)
        << log.all();
    log.clear();
    EXPECT_FALSE(initiator().logoffTarget("127.0.0.1", kIqn));  // the logout leaves it there
    EXPECT_NE(log.all().find("failed: after the logout the kernel still shows session 1"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(calls(), (std::vector<Args>{Logout("127.0.0.1:3260"), Logout("127.0.0.1:3260")}));

    log.clear();
    auto settings = SettingsFor(iscsiadm, sysfs, &log);
    settings.initiatorNameFile = (tmp.path() / "absent").string();
    EXPECT_FALSE(OpenIscsi(settings).logoffTarget("127.0.0.1", kIqn));
    EXPECT_NE(log.all().find("refused: this host's initiator name, which tells our sessions from "
                             "other tools', cannot be read"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(calls().size(), 2u);
}

// Only our records of the target on the host go: the ones our logins make,
// on our iface, by hand, with the target's portal group tag. Records that
// another tool, a discovery or an administrator made stay, each named in the
// log; records of other hosts, targets and ifaces stay unnamed.
TEST_F(InitiatorIscsiadm, DeleteRemovesOnlyOurRecordsOfTheTargetOnTheHost) {
    iscsiadm.on(kRecordsGlob, 0,
                Record("127.0.0.1", 3261) + Record("127.0.0.1", 3263, "", 0, kIqn, 2) +
                    // made by hand as iscsiadm -m node -o new does, without a tag
                    Record("127.0.0.1", 3260, "", 0, kIqn, -1) +
                    // stored by a discovery through the host, of that portal or another
                    Record("127.0.0.1", 3264, "127.0.0.1", 3264) +
                    Record("192.0.2.9", 44535, "127.0.0.1", 3260) + Record("10.0.2.100", 3260) +
                    Record("127.0.0.1", 3260, "", 0, "iqn.2026-12.com.example:other") +
                    Record("127.0.0.1", 3262, "", 0, kIqn, 1, "other-tool"));
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn)) << log.all();
    EXPECT_EQ(calls(),
              (std::vector<Args>{kRecords, Delete("127.0.0.1:3261"), Delete("127.0.0.1:3263")}));
    for (const char* stays : {"127.0.0.1:3260 (iface default, no portal group tag, static) stays",
                              "127.0.0.1:3264 (iface default, tag 1, send_targets) stays",
                              "192.0.2.9:44535 (iface default, tag 1, send_targets) stays"})
        EXPECT_NE(log.all().find("The node record of target " + kIqn + " for portal " + stays +
                                 ": it is none of the records our logins make"),
                  std::string::npos)
            << stays << "\n"
            << log.all();
    EXPECT_EQ(log.all().find("10.0.2.100"), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find("3262"), std::string::npos) << log.all();

    // iscsiadm deletes a portal's records of our iface whatever their tag,
    // and a record without a tag is one file for every iface of that portal:
    // another's record there keeps ours in place.
    const struct {
        const char* what;
        std::string other;
        const char* said;
    } shared[] = {
        {"another iface untagged", Record("127.0.0.1", 3260, "", 0, kIqn, -1, "other-tool"),
         "iscsiadm would delete with it another iface's record of that portal"},
        {"a discovery record of our iface", Record("127.0.0.1", 3260, "127.0.0.1", 3260, kIqn, 2),
         "iscsiadm would delete with it a record of that portal on iface default (tag 2) that "
         "is not ours"},
    };
    for (const auto& c : shared) {
        FakeIscsiadm fresh(tmp.path() / c.what);
        fresh.on(kRecordsGlob, 0, Record("127.0.0.1", 3260) + c.other + Record("127.0.0.1", 3261));
        CapturedLog said;
        EXPECT_FALSE(
            OpenIscsi(SettingsFor(fresh, sysfs, &said)).deleteNodeRecords("127.0.0.1", kIqn))
            << c.what;
        EXPECT_EQ(fresh.calls(), (std::vector<Args>{kRecords, Delete("127.0.0.1:3261")})) << c.what;
        EXPECT_NE(said.all().find("for portal 127.0.0.1:3260 stays: " + std::string(c.said)),
                  std::string::npos)
            << said.all();
    }
}

// The host's port, when given, narrows our records to that portal; a host is
// matched by address, an IPv6 one in any spelling.
TEST_F(InitiatorIscsiadm, DeleteFindsOurRecordsByTheHostGiven) {
    const std::string records = Record("10.0.2.100", 3260, "", 0, kIqn, 1) +
                                Record("10.0.2.100", 3261, "", 0, kIqn, 1) +
                                Record("192.0.2.7", 3260) + Record("fd00::5", 3262);
    const struct {
        const char* host;
        std::vector<std::string> deleted;
    } cases[] = {
        {"10.0.2.100", {"10.0.2.100:3260", "10.0.2.100:3261"}},
        {"10.0.2.100:3260", {"10.0.2.100:3260"}},
        {"192.0.2.7", {"192.0.2.7:3260"}},
        {"fd00:0:0::5", {"[fd00::5]:3262"}},
        {"[fd00::5]:3260", {}},
        {"10.0.2.99", {}},
    };
    for (const auto& c : cases) {
        FakeIscsiadm fresh(tmp.path() / c.host);
        fresh.on(kRecordsGlob, 0, records);
        EXPECT_TRUE(OpenIscsi(SettingsFor(fresh, sysfs)).deleteNodeRecords(c.host, kIqn)) << c.host;
        std::vector<Args> want = {kRecords};
        for (const std::string& portal : c.deleted)
            want.push_back(Delete(portal));
        EXPECT_EQ(fresh.calls(), want) << c.host;
    }

    // A record still in use stays and fails the delete; the others go.
    iscsiadm.on(kRecordsGlob, 0, records);
    iscsiadm.on("* -p 10.0.2.100:3260 -I default -o delete", 15);
    EXPECT_FALSE(initiator().deleteNodeRecords("10.0.2.100", kIqn));
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls().back(), Delete("10.0.2.100:3261"));
}

TEST_F(InitiatorIscsiadm, DeleteWithNoRecordLeftSucceeds) {
    // No record means that the work is already done, so code 21 succeeds without a delete.
    iscsiadm.on(kRecordsGlob, 21);
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords}));

    FakeIscsiadm inUse(tmp.path() / "in-use");  // a session still uses the record
    inUse.on(kRecordsGlob, 0, Record("127.0.0.1", 3260));
    inUse.on("* -o delete", 15);
    EXPECT_FALSE(OpenIscsi(SettingsFor(inUse, sysfs)).deleteNodeRecords("127.0.0.1", kIqn));

    FakeIscsiadm broken(tmp.path() / "broken");  // the database cannot be read
    // Code 6 is tried once more, hence two listings. After that the delete fails, because unlike
    // 21 this code does not say that there are no records.
    broken.on(kRecordsGlob, 6);
    EXPECT_FALSE(OpenIscsi(SettingsFor(broken, sysfs)).deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(broken.calls(), (std::vector<Args>{kRecords, kRecords}));
}

// A listing past iscsiadm's 4 MiB cap may have lost the very line that
// matters: the port to log in to, or a record still to delete.
TEST_F(InitiatorIscsiadm, ACutNodeListingIsNeverTakenForTheWhole) {
    std::string records;
    while (records.size() <= (4u << 20))
        records += Record("127.0.0.2", 3260, "", 0, "iqn.2026-12.com.example:other");
    iscsiadm.on(kRecordsGlob, 0, records + Record("127.0.0.1", 3260));
    EXPECT_FALSE(initiator().loginTarget("127.0.0.1", kIqn));
    // With a port too: whose record is there is not known.
    EXPECT_FALSE(initiator().loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_FALSE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kRecords, kRecords, kRecords}));
    ASSERT_EQ(log.lines().size(), 3u) << log.all();
    EXPECT_NE(log.lines()[0].find("Login to target " + kIqn + " on 127.0.0.1 refused"),
              std::string::npos);
    EXPECT_NE(
        log.lines()[1].find("Login to target " + kIqn + " through portal 127.0.0.1:3260 refused"),
        std::string::npos);
    EXPECT_NE(log.lines()[2].find("no record was deleted"), std::string::npos);
    for (const std::string& line : log.lines())
        EXPECT_NE(line.find("more than the 4 MiB that are kept"), std::string::npos) << line;
}

TEST_F(InitiatorIscsiadm, ADatabaseFailureIsTriedOnceMore) {
    iscsiadm.on(kRecordsGlob, 0, Record("127.0.0.1", 3260));
    iscsiadm.on("* --login", 6, "", 1);
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_EQ(calls(),
              (std::vector<Args>{kRecords, Login("127.0.0.1:3260"), Login("127.0.0.1:3260")}));
}

// Nothing from outside may reach iscsiadm as an option or a second portal.
TEST_F(InitiatorIscsiadm, RefusesBadNamesWithoutRunningIscsiadm) {
    const OpenIscsi i = initiator();
    // Names with a leading dash could be taken as options. The empty name, upper case and a blank
    // are refused as well, by all three operations that take a name.
    for (const char* bad : {"-x", "--login", "", "IQN.X", "iqn.x y"}) {
        EXPECT_FALSE(i.loginTarget("127.0.0.1", bad));
        EXPECT_FALSE(i.logoffTarget("127.0.0.1", bad));
        EXPECT_FALSE(i.deleteNodeRecords("127.0.0.1", bad));
    }
    // Besides option-like text these hold a portal with a second number after a comma, a port that
    // is no number, a blank and an empty string. The target name is valid here, so the refusal can
    // only come from the portal.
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
    // Discovery talks to the storage host, so networkTimeout limits it. The 20 seconds below leave
    // room for a slow machine and still catch a call that waits without end.
    settings.networkTimeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenIscsi(settings).addTargetPortal("127.0.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(InitiatorIscsiadm, RunsOnlyWhenIscsiadmCanBeExecuted) {
    EXPECT_TRUE(initiator().canRun());
    EXPECT_TRUE(calls().empty()) << "telling it costs no run";

    auto missing = SettingsFor(iscsiadm, sysfs);
    missing.iscsiadm = (tmp.path() / "no-such-iscsiadm").string();
    EXPECT_FALSE(OpenIscsi(missing).canRun());
    missing.iscsiadm = tmp.path().string();  // a directory
    EXPECT_FALSE(OpenIscsi(missing).canRun());

    // A bare name is looked up in PATH, as the run would.
    const char* oldPath = getenv("PATH");
    const std::string saved = oldPath != nullptr ? oldPath : "";
    auto bare = SettingsFor(iscsiadm, sysfs);
    bare.iscsiadm = "iscsiadm";
    setenv("PATH", ("/nonexistent:" + tmp.path().string()).c_str(), 1);
    EXPECT_TRUE(OpenIscsi(bare).canRun());
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(OpenIscsi(bare).canRun());
    if (oldPath != nullptr)
        setenv("PATH", saved.c_str(), 1);
    else
        unsetenv("PATH");
}

}  // namespace
