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
const Args kRecords = {"-m", "node", "-T", kIqn};
// The command of kRecords as one string: rules of the fake are matched against text, while
// recorded calls are compared as vectors.
const std::string kRecordsGlob = "-m node -T " + kIqn;

// A record as "iscsiadm -m node -T IQN" prints it, cut to the fields that
// matter and a few look-alikes; no discovery host for a record made by hand.
std::string Record(const std::string& host, int port, const std::string& discoveryHost = "",
                   int discoveryPort = 0, const std::string& iqn = kIqn, int tpgt = 1) {
    // An empty discovery host gives a record as made by hand, with discovery type static and
    // address <empty>; otherwise it looks like one from sendtargets.
    const bool manual = discoveryHost.empty();
    return "# BEGIN RECORD 2.1.8\nnode.name = " + iqn + "\nnode.tpgt = " + std::to_string(tpgt) +
           "\niface.ipaddress = <empty>\niface.discovery_auth = <empty>\n"
           "node.discovery_address = " +
           (manual ? "<empty>" : discoveryHost) +
           "\nnode.discovery_port = " + std::to_string(discoveryPort) +
           "\nnode.discovery_type = " + (manual ? "static" : "send_targets") +
           "\nnode.conn[0].address = " + host + "\nnode.conn[0].port = " + std::to_string(port) +
           "\nnode.conn[0].startup = manual\n# END RECORD\n";
}

TEST_F(InitiatorIscsiadm, DiscoveryIsSendtargetsOnTheFullPortal) {
    // A missing port becomes 3260, and a bare IPv6 address gets brackets, without which its last
    // group could be read as the port: fd00::5 becomes [fd00::5]:3260.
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
    // Code 21 is a failure here, although logoff and delete take it as success: a discovery that
    // finds no target leaves nothing to log in to.
    for (int code : {4, 8, 21, 24}) {
        FakeIscsiadm fresh(tmp.path() / std::to_string(code));
        fresh.on("-m discovery *", code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).addTargetPortal("127.0.0.1")) << code;
    }
}

TEST_F(InitiatorIscsiadm, LoginThroughAnExistingRecordOrSession) {
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3261", kIqn));
    // From here on each login exits with 15, which counts as success because the session wanted is
    // there. No record is created and nothing is tried again.
    iscsiadm.on("* --login", 15);  // already logged in
    EXPECT_TRUE(initiator().loginTarget("[fd00::5]:3262", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{Login("127.0.0.1:3261"), Login("[fd00::5]:3262")}));
}

// Behind address translation discovery records the portal the target sees
// itself on; the portal we were given must get a record of its own.
TEST_F(InitiatorIscsiadm, LoginCreatesTheRecordDiscoveryDidNotMake) {
    // The last argument limits the rule to one use. The first login gets 21, no record; the record
    // is created; the second login no longer meets the rule and succeeds.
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
        // The number of commands shows where the login gave up. Codes 19 and 24 end it after one
        // run, as a new record would not help. In the third case login gives 21 and the creation
        // fails twice with 6, which makes 3; in the last, login, creation and second login make 3
        // and no further round follows.
        size_t runs;
    } cases[] = {
        {"refused login", "* --login", 19, 1},
        {"authorisation", "* --login", 24, 1},
        {"record not created", "* -o new *", 6, 3},  // 6 is tried twice
        {"no record after creating it", "* --login", 21, 3},
    };
    for (const auto& c : cases) {
        FakeIscsiadm fresh(tmp.path() / c.what);
        // Creation is reached only after a login that finds no record, so this case needs a second
        // rule to get that far.
        if (std::string(c.what) == "record not created")
            fresh.on("* --login", 21);
        fresh.on(c.glob, c.code);
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs)).loginTarget("127.0.0.1:3260", kIqn))
            << c.what;
        EXPECT_EQ(fresh.calls().size(), c.runs) << c.what;
    }
}

TEST_F(InitiatorIscsiadm, LoginWithoutAPortUsesTheRecordOnThatHost) {
    // The first line has the right host but another target, the second the right target but
    // another host. Only the third matches both, so its port, 3263, is used.
    iscsiadm.on("-m node", 0,
                "127.0.0.1:3261,1 iqn.2026-12.com.example:other\n"
                "127.0.0.2:3262,1 " +
                    kIqn + "\n127.0.0.1:3263,1 " + kIqn + "\n");
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes, Login("127.0.0.1:3263")}));
}

TEST_F(InitiatorIscsiadm, LoginWithoutAPortOrRecordUsesTheDefaultPort) {
    // The listing finds no record, so the port falls back to 3260; the login then finds none
    // either and creates it. The given host name stays in the portal as it is.
    iscsiadm.on("-m node", 21);
    iscsiadm.on("* --login", 21, "", 1);
    EXPECT_TRUE(initiator().loginTarget("storage-a", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes, Login("storage-a:3260"),
                                          NewRecord("storage-a:3260"), Login("storage-a:3260")}));
}

const std::string kOtherSession =
    "tcp: [4] 127.0.0.1:3262,1 iqn.2026-12.com.example:other (non-flash)\n";
const std::string kOurSession = "tcp: [1] 127.0.0.1:3260,1 " + kIqn + " (non-flash)\n";

TEST_F(InitiatorIscsiadm, LogoffEndsEverySessionOfTheTargetOnTheHost) {
    iscsiadm.on("-m session", 0,
                kOurSession + "tcp: [2] 127.0.0.1:3261,1 " + kIqn +
                    " (non-flash)\n"
                    "tcp: [3] 127.0.0.2:3260,1 " +
                    kIqn + " (non-flash)\n" + kOtherSession,
                1);
    // Afterwards only other hosts' and other targets' sessions are left.
    iscsiadm.on("-m session", 0, "tcp: [3] 127.0.0.2:3260,1 " + kIqn + "\n" + kOtherSession);
    // Success rests on the second listing, taken after both logouts, in which no session of the
    // target is left on that host.
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn)) << log.all();
    EXPECT_EQ(calls(), (std::vector<Args>{kSessions, Logout("127.0.0.1:3260"),
                                          Logout("127.0.0.1:3261"), kSessions}));
}

TEST_F(InitiatorIscsiadm, LogoffWithNoSessionLeftSucceeds) {
    iscsiadm.on("-m session", 21);
    EXPECT_TRUE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kSessions}));

    FakeIscsiadm others(tmp.path() / "others");
    others.on("-m session", 0, kOtherSession);
    EXPECT_TRUE(OpenIscsi(SettingsFor(others, sysfs)).logoffTarget("127.0.0.1", kIqn));
    // A listing with only another target's session needs no logout, and so no second listing to
    // check one.
    EXPECT_EQ(others.calls().size(), 1u);

    FakeIscsiadm raced(tmp.path() / "raced");  // gone between listing and logout
    // The session is listed once and is gone by the time of its logout, which exits with 21. The
    // listing that follows shows nothing left, so the logoff succeeds. The host is given without
    // brackets and must still match [fd00::5] in the listing.
    raced.on("-m session", 0, "tcp: [4] [fd00::5]:3262,1 " + kIqn + "\n", 1);
    raced.on("-m session", 21);
    raced.on("* --logout", 21);
    EXPECT_TRUE(OpenIscsi(SettingsFor(raced, sysfs)).logoffTarget("fd00::5", kIqn));
    EXPECT_EQ(raced.calls(), (std::vector<Args>{kSessions, Logout("[fd00::5]:3262"), kSessions}));
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// True only on evidence that no session of the target is left on the host:
// a listing that is incomplete or cannot be read is no such evidence.
TEST_F(InitiatorIscsiadm, LogoffFailsClosed) {
    // The fields are the arguments of FakeIscsiadm::on in the same order. A uses of 0 means no
    // limit: in "the session outlives its logout" one such rule answers the listing before the
    // logout and the one after it.
    struct Rule {
        std::string glob;
        int code;
        std::string output;
        int uses;
    };
    // The cases fail at three points. If the first listing is unreadable or refused, no logout may
    // run at all. If the logout itself is refused, a later empty listing does not make up for it.
    // If the listing after the logout is unreadable, refused or still has the session, the logout
    // has run but is not proven.
    const struct {
        const char* what;
        std::vector<Rule> rules;
        size_t logouts;
        // Only a part of the expected log line, so a case can leave out the wording around it.
        std::string logged;
    } cases[] = {
        {"a line that cannot be read",
         {{"-m session", 0, kOtherSession + "tcp: [2] 127.0.0.1:3260,1\n", 0}},
         0,
         "Logoff of target " + kIqn +
             " on 127.0.0.1 refused, no session was logged out: the session listing (iscsiadm "
             "-m session) has 1 line(s) that cannot be read, such as \"tcp: [2] "
             "127.0.0.1:3260,1\""},
        {"listing refused",
         {{"-m session", 1, "", 0}},
         0,
         "could not be obtained in full: "
         "iscsiadm exited with 1."},
        {"database locked twice", {{"-m session", 6, "", 0}}, 0, "iscsiadm exited with 6"},
        {"the session outlives its logout",
         {{"-m session", 0, kOurSession, 0}},
         1,
         "Logoff of target " + kIqn +
             " on 127.0.0.1 failed: after the logout iscsiadm still lists a session of the "
             "target at 127.0.0.1:3260."},
        {"the check cannot be read",
         {{"-m session", 0, kOurSession, 1}, {"-m session", 0, "tcp: [1] 127.0.0.1\n", 0}},
         1,
         "failed, the logout could not be checked: the session listing (iscsiadm -m session) "
         "has 1 line(s) that cannot be read"},
        {"the check is refused",
         {{"-m session", 0, kOurSession, 1}, {"-m session", 8, "", 0}},
         1,
         "failed, the logout could not be checked: the session listing (iscsiadm -m session) "
         "could not be obtained in full: iscsiadm exited with 8."},
        {"logout refused",
         {{"* --logout", 8, "", 0}, {"-m session", 0, kOurSession, 1}, {"-m session", 21, "", 0}},
         1,
         "failed: the logout through portal 127.0.0.1:3260 did not succeed: iscsiadm exited with "
         "8. The session stays"},
    };
    for (const auto& c : cases) {
        FakeIscsiadm fresh(tmp.path() / c.what);
        for (const Rule& r : c.rules)
            fresh.on(r.glob, r.code, r.output, r.uses);
        CapturedLog caseLog;
        EXPECT_FALSE(OpenIscsi(SettingsFor(fresh, sysfs, &caseLog)).logoffTarget("127.0.0.1", kIqn))
            << c.what;
        // Counts the logouts alone, as the number of listings differs between the cases: a locked
        // database, for one, is asked twice.
        size_t logouts = 0;
        for (const Args& a : fresh.calls())
            logouts += a.back() == "--logout" ? 1 : 0;
        EXPECT_EQ(logouts, c.logouts) << c.what;
        // A failed logoff writes exactly one line. This has to be an ASSERT, because the next
        // check reads lines()[0].
        ASSERT_EQ(caseLog.lines().size(), 1u) << c.what << "\n" << caseLog.all();
        EXPECT_NE(caseLog.lines()[0].find(c.logged), std::string::npos) << c.what << "\n"
                                                                        << caseLog.all();
    }
}

TEST_F(InitiatorIscsiadm, LogoffGoesOnPastASessionThatStays) {
    iscsiadm.on("-m session", 0,
                kOurSession + "tcp: [2] 127.0.0.1:3261,1 " + kIqn + " (non-flash)\n");
    // The rule names the port, so only the logout of the first session fails. The second session
    // must be logged out all the same.
    iscsiadm.on("* -p 127.0.0.1:3260 --logout", 8);
    EXPECT_FALSE(initiator().logoffTarget("127.0.0.1", kIqn));
    // No second listing follows: with one logout refused the result is already false, and there is
    // nothing left for it to prove.
    EXPECT_EQ(calls(),
              (std::vector<Args>{kSessions, Logout("127.0.0.1:3260"), Logout("127.0.0.1:3261")}));
}

TEST_F(InitiatorIscsiadm, LogoffFailsWhenTheListingRunsOutOfTime) {
    iscsiadm.hangOn("-m session");
    auto settings = SettingsFor(iscsiadm, sysfs, &log);
    // Listing sessions is a local operation, so this limit applies to it and not networkTimeout.
    settings.localTimeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(OpenIscsi(settings).logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kSessions}));
    EXPECT_NE(log.all().find("iscsiadm did not finish within 300 ms and was stopped"),
              std::string::npos)
        << log.all();
}

// Output past iscsiadm's 4 MiB cap is dropped. Lines of 64 bytes make the
// cut fall at a line's end, so only the cut itself says that our session,
// listed last, was never seen.
TEST_F(InitiatorIscsiadm, LogoffFailsOnACutListing) {
    std::string line = "tcp: [9] 127.0.0.1:3262,1 iqn.2026-12.com.example:other";
    // The text has 55 characters, so 8 times x and the newline bring it to 64. The padding only
    // lengthens the target's name, so the line stays readable.
    line += std::string(63 - line.size(), 'x') + "\n";
    ASSERT_EQ(line.size(), 64u);
    std::string listing;
    listing.reserve((4 << 20) + 2 * 64);
    // 4 MiB holds exactly 65536 lines of 64 bytes. One more is written, which takes the output
    // past the cap before our session is added at the very end.
    for (size_t i = 0; i < (4u << 20) / 64 + 1; ++i)
        listing += line;
    iscsiadm.on("-m session", 0, listing + kOurSession);
    // Each line that was kept is readable and belongs to another target, so without noticing the
    // cut the logoff would report success while our session goes on.
    EXPECT_FALSE(initiator().logoffTarget("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kSessions}));
    EXPECT_NE(log.all().find("more than the 4 MiB that are kept"), std::string::npos) << log.all();
}

TEST_F(InitiatorIscsiadm, DeleteRemovesTheTargetsRecordsOnTheHost) {
    iscsiadm.on(kRecordsGlob, 0,
                Record("127.0.0.1", 3260, "", 0, kIqn, -1) + Record("127.0.0.1", 3261) +
                    Record("127.0.0.1", 3261, "", 0, kIqn, 2) + Record("10.0.2.100", 3260) +
                    Record("127.0.0.1", 3260, "", 0, "iqn.2026-12.com.example:other"));
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(),
              (std::vector<Args>{kRecords, Delete("127.0.0.1:3260"), Delete("127.0.0.1:3261")}));
}

// Sendtargets stores records for the portals the target announces. Behind
// address translation those are not on the host we reached it at: only the
// discovery portal each record names ties it to that host.
TEST_F(InitiatorIscsiadm, DeleteAlsoRemovesTheRecordsDiscoveryOnTheHostMade) {
    const std::string records = Record("10.0.2.100", 3260, "", 0, kIqn, -1) +  // our login's
                                Record("127.0.0.1", 44535, "10.0.2.100", 3260) +
                                Record("127.0.0.1", 44536, "10.0.2.100", 3261) +
                                Record("192.0.2.7", 3260, "192.0.2.7", 3260) +  // another host's
                                Record("127.0.0.2", 3260, "10.0.2.101", 3260) +
                                Record("127.0.0.3", 3260, "fd00::5", 3262) +
                                Record("127.0.0.4", 3260, "10.0.2.100", 3260, "iqn.x:other");
    const struct {
        const char* host;
        std::vector<std::string> deleted;
    } cases[] = {
        {"10.0.2.100", {"10.0.2.100:3260", "127.0.0.1:44535", "127.0.0.1:44536"}},
        {"10.0.2.100:3260", {"10.0.2.100:3260", "127.0.0.1:44535"}},
        {"192.0.2.7", {"192.0.2.7:3260"}},
        {"fd00:0:0::5", {"127.0.0.3:3260"}},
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
    // Of the three records that belong to the host the second cannot be deleted. The third is
    // still tried, which gives one listing and three deletes, 4 calls, with the delete of port
    // 44536 last.
    iscsiadm.on("* -p 127.0.0.1:44535 -o delete", 15);
    EXPECT_FALSE(initiator().deleteNodeRecords("10.0.2.100", kIqn));
    EXPECT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls().back(), Delete("127.0.0.1:44536"));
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
    // Both listings are filled past 4 MiB with entries of another target and host, and the entry
    // that matters comes after the cap.
    std::string nodes, records;
    while (nodes.size() <= (4u << 20))
        nodes += "127.0.0.2:3260,1 iqn.2026-12.com.example:other\n";
    while (records.size() <= (4u << 20))
        records += Record("127.0.0.2", 3260, "", 0, "iqn.2026-12.com.example:other");
    iscsiadm.on("-m node", 0, nodes + "127.0.0.1:3263,1 " + kIqn + "\n");
    iscsiadm.on(kRecordsGlob, 0, records + Record("127.0.0.1", 3260));
    // The login must not fall back to port 3260 as it does when there is no record: the record
    // lost in the cut names port 3263. Both operations stop after their listing, so calls() holds
    // just the two.
    EXPECT_FALSE(initiator().loginTarget("127.0.0.1", kIqn));
    EXPECT_FALSE(initiator().deleteNodeRecords("127.0.0.1", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{kNodes, kRecords}));
    ASSERT_EQ(log.lines().size(), 2u) << log.all();
    EXPECT_NE(log.lines()[0].find("Login to target " + kIqn + " on 127.0.0.1 refused"),
              std::string::npos);
    EXPECT_NE(log.lines()[1].find("no record was deleted"), std::string::npos);
    for (const std::string& line : log.lines())
        EXPECT_NE(line.find("more than the 4 MiB that are kept"), std::string::npos) << line;
}

TEST_F(InitiatorIscsiadm, ADatabaseFailureIsTriedOnceMore) {
    // The failure is served once, so the second, identical login succeeds. No record is created in
    // between, as code 6 says nothing about a missing one.
    iscsiadm.on("* --login", 6, "", 1);
    EXPECT_TRUE(initiator().loginTarget("127.0.0.1:3260", kIqn));
    EXPECT_EQ(calls(), (std::vector<Args>{Login("127.0.0.1:3260"), Login("127.0.0.1:3260")}));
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
    // canRun really starts the program and does not just look for the file; asking for the version
    // changes nothing on the host.
    EXPECT_EQ(calls(), (std::vector<Args>{{"--version"}}));

    auto missing = SettingsFor(iscsiadm, sysfs);
    missing.iscsiadm = (tmp.path() / "no-such-iscsiadm").string();
    EXPECT_FALSE(OpenIscsi(missing).canRun());
}

}  // namespace
