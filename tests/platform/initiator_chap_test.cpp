// CHAP on the mount host, against a scripted iscsiadm: the node record gets
// this host's accounts before the login, only while /proc keeps other users
// from reading iscsiadm's arguments; our log never shows a secret; a login
// refused for authorisation says what to check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "initiator/OpenIscsi.h"
#include "initiator/ProcVisibility.h"
#include "initiator_support.h"

using namespace initiator_test;
using ksso::initiator::CheckProcVisibility;
using ksso::initiator::OpenIscsi;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";
const std::string kPortal = "127.0.0.1:3260";
// Written to initiatorname.iscsi by SetUp and to the [client 7] section by oneWay(). The two must
// stay equal, because that section is picked for this host by its initiator_iqn.
const std::string kHost = "iqn.2026-12.com.example:mount-a";
// 16 characters, and the target's secret has 18, so both pass the minimum of 12 that the
// short-secret case falls under with its 5. They differ from each other so that a leak check can
// tell which one got out.
const std::string kSecret = "host-secret-0123";
const std::string kTargetSecret = "target-secret-4567";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One line of mountinfo. The options before the dash belong to the mount and stay fixed; hidepid
// and gid belong to proc itself and so go last, where superOptions lands. The line ends in a
// newline, so two calls can be joined to stack two mounts on /proc.
std::string ProcLine(const std::string& superOptions) {
    return "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc " +
           superOptions + "\n";
}
const std::string kRootLine = "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// The single iscsiadm run that sets the whole account. Tests compare it as an exact argument list,
// so the order of the -n/-v pairs counts. The position does too: the password's name is argument
// 20 and its value argument 22, which the script in the redaction test quotes by number.
Args Update(const std::string& targetUser, const std::string& targetSecret) {
    return {"-m", "node",      "-T", kIqn,
            "-p", kPortal,     "-I", "default",
            "-o", "update",    "-n", "node.session.auth.authmethod",
            "-v", "CHAP",      "-n", "node.session.auth.username",
            "-v", "host-a",    "-n", "node.session.auth.password",
            "-v", kSecret,     "-n", "node.session.auth.username_in",
            "-v", targetUser,  "-n", "node.session.auth.password_in",
            "-v", targetSecret};
}
const Args kLogin = {"-m", "node", "-T", kIqn, "-p", kPortal, "-I", "default", "--login"};
const Args kNewRecord = {"-m", "node", "-o", "new", "-T", kIqn, "-p", kPortal, "-I", "default"};
// Names the target but no portal or iface, so the answer has to carry those itself for a login to
// find its own record in it.
const Args kRecords = {"-m", "node", "-T", kIqn};
const std::string kRecordsGlob = "-m node -T " + kIqn;
// The record of kPortal on the default iface as iscsiadm lists it; our logins
// make theirs static, with the portal group tag.
std::string Listed(int tpgt = 1, const std::string& discoveryType = "static") {
    // The address and port are kPortal split by hand; if kPortal changes, they must change with
    // it, or the record is no longer one for our portal.
    return "# BEGIN RECORD 2.1.8\nnode.name = " + kIqn + "\nnode.tpgt = " + std::to_string(tpgt) +
           "\niface.iscsi_ifacename = default\nnode.discovery_type = " + discoveryType +
           "\nnode.conn[0].address = 127.0.0.1\nnode.conn[0].port = 3260\n# END RECORD\n";
}

class InitiatorChap : public ::testing::Test {
protected:
    // Leaves a host where a secret may be handed over: a known initiator name and a /proc that
    // hides arguments. There is no chap.ini yet, so a test that calls neither oneWay(), mutual()
    // nor chap() logs in without an account.
    void SetUp() override {
        ::setenv("KSSO_CONFIG_DIR", tmp.path().c_str(), 1);
        WriteFile(tmp.path() / "initiatorname.iscsi",
                  "## made at install\nInitiatorName=" + kHost + "\n");
        proc(ProcLine("rw,hidepid=invisible"));
    }
    void TearDown() override { ::unsetenv("KSSO_CONFIG_DIR"); }

    // The mode is set after the write, so it holds whatever the umask, and a file that an earlier
    // case left at 0644 goes back to 0600.
    void chap(const std::string& text, mode_t mode = 0600) {
        const fs::path file = tmp.path() / "chap.ini";
        WriteFile(file, text);
        ::chmod(file.c_str(), mode);
    }
    void oneWay() {
        chap("[client 7]\ninitiator_iqn = " + kHost + "\nuser = host-a\nsecret = " + kSecret +
             "\n");
    }
    // Uses [default], which names no initiator, where oneWay() uses a section bound to kHost.
    // Between them the tests cover both ways of finding this host's account.
    void mutual() {
        chap("[default]\nuser = host-a\nsecret = " + kSecret +
             "\ntarget_user = storage-a\ntarget_secret = " + kTargetSecret + "\n");
    }
    void proc(const std::string& mountInfo) {
        WriteFile(tmp.path() / "mountinfo", kRootLine + mountInfo);
    }
    // Each login gets a new OpenIscsi. A test that brings its own iscsiadm or log builds its own
    // Settings and has to set these two paths again.
    OpenIscsi initiator() {
        ksso::initiator::Settings s = SettingsFor(iscsiadm, sysfs, &log);
        s.initiatorNameFile = (tmp.path() / "initiatorname.iscsi").string();
        s.mountInfo = (tmp.path() / "mountinfo").string();
        return OpenIscsi(s);
    }
    bool login() { return initiator().loginTarget(kPortal, kIqn); }
    // Everything we logged, every iscsiadm run's line included.
    std::string logged() const {
        std::string text = log.all();
        for (const std::string& run : log.runs())
            text += run + "\n";
        return text;
    }

    // Must stay the first member: iscsiadm and sysfs are built from its path, and members are
    // constructed in the order they are declared.
    TempDir tmp;
    FakeIscsiadm iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
};

TEST_F(InitiatorChap, TheRecordGetsThisHostsAccountsBeforeTheLogin) {
    iscsiadm.on(kRecordsGlob, 0, Listed());
    oneWay();
    EXPECT_TRUE(login()) << log.all();
    // One-way CHAP empties the target's account a former setup may have left.
    EXPECT_EQ(iscsiadm.calls(), (std::vector<Args>{kRecords, Update("", ""), kLogin}));

    mutual();
    EXPECT_TRUE(login()) << log.all();
    EXPECT_EQ(iscsiadm.calls().back(), kLogin);
    // calls() keeps counting over both logins. The first made calls 0 to 2, so the second's
    // listing is 3, its update 4 and its login 5, six runs in all.
    EXPECT_EQ(iscsiadm.calls()[4], Update("storage-a", kTargetSecret));

    // Every run is in the log, the secrets redacted.
    ASSERT_EQ(log.runs().size(), 6u);
    EXPECT_TRUE(Has(log.runs()[4], "node.session.auth.password -v ******** ")) << log.runs()[4];
    // password_in is the last argument, so a colon follows its redacted value in the log line,
    // where the password above is followed by a space and the next -n.
    EXPECT_TRUE(Has(log.runs()[4], "node.session.auth.password_in -v ********:")) << log.runs()[4];
    EXPECT_FALSE(Has(logged(), kSecret)) << logged();
    EXPECT_FALSE(Has(logged(), kTargetSecret)) << logged();
}

// Without a record for our portal, it is made first, then given the accounts.
TEST_F(InitiatorChap, ARecordDiscoveryDidNotMakeIsMadeThenSetUp) {
    oneWay();
    EXPECT_TRUE(login()) << log.all();
    EXPECT_EQ(iscsiadm.calls(), (std::vector<Args>{kRecords, kNewRecord, Update("", ""), kLogin}));
}

// Another tool's record of our portal, or one made by hand: our accounts would
// change its logins and stay in it after our release, since it is not deleted.
TEST_F(InitiatorChap, AnotherToolsRecordNeverGetsOurAccounts) {
    // Each case differs in one field from the record the other tests list as ours (tag 1, static),
    // so either difference alone must be enough to refuse.
    const struct {
        const char* what;
        int tpgt;
        const char* discoveryType;
    } cases[] = {{"made by hand", -1, "static"}, {"stored by a discovery", 1, "send_targets"}};
    for (const auto& c : cases) {
        // The tag also names the directory, so a further case needs a tag of its own.
        FakeIscsiadm fresh(tmp.path() / std::to_string(c.tpgt));
        fresh.on(kRecordsGlob, 0, Listed(c.tpgt, c.discoveryType));
        mutual();
        CapturedLog said;
        ksso::initiator::Settings s = SettingsFor(fresh, sysfs, &said);
        s.initiatorNameFile = (tmp.path() / "initiatorname.iscsi").string();
        s.mountInfo = (tmp.path() / "mountinfo").string();
        EXPECT_FALSE(OpenIscsi(s).loginTarget(kPortal, kIqn)) << c.what;
        // The listing is the only run: the refusal comes before any update, and no login follows
        // without the accounts.
        EXPECT_EQ(fresh.calls(), (std::vector<Args>{kRecords})) << c.what;
        EXPECT_TRUE(Has(said.all(),
                        "refused: the node record of the target for that portal "
                        "(iface default) is not ours: it is none of the records our "
                        "logins make"))
            << said.all();
    }
}

TEST_F(InitiatorChap, NoAccountForThisHostLeavesTheRecordAlone) {
    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"no chap.ini", ""},
        {"another host's account",
         "[client 7]\ninitiator_iqn = iqn.2026-12.com.example:other\nuser = u\nsecret = " +
             kSecret + "\n"},
        {"an empty account for this host", "[default]\nuser = d\nsecret = " + kSecret +
                                               "\n[client 7]\ninitiator_iqn = " + kHost +
                                               "\nuser =\nsecret =\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fake of its own for each case, so calls() holds only that case's runs and can be
        // compared whole.
        FakeIscsiadm fresh(tmp.path() / ("case-" + std::to_string(++n)));
        ::unlink((tmp.path() / "chap.ini").c_str());
        if (!c.file.empty())
            chap(c.file);
        ksso::initiator::Settings s = SettingsFor(fresh, sysfs, &log);
        s.initiatorNameFile = (tmp.path() / "initiatorname.iscsi").string();
        // An open /proc matters only when there is a secret to pass. These logins have none, so
        // they must succeed all the same.
        proc(ProcLine("rw"));  // would refuse any secret
        s.mountInfo = (tmp.path() / "mountinfo").string();
        fresh.on(kRecordsGlob, 0, Listed());
        EXPECT_TRUE(OpenIscsi(s).loginTarget(kPortal, kIqn)) << log.all();
        EXPECT_EQ(fresh.calls(), (std::vector<Args>{kRecords, kLogin}));
    }
}

TEST_F(InitiatorChap, ASecretIsNeverPutWhereOtherUsersCanReadIt) {
    struct Case {
        const char* what;
        std::string mountInfo;
        bool hidden;
    };
    // Hiding is judged by the last mount on /proc, since it covers the earlier ones: hidepid=2
    // followed by a plain mount counts as open.
    const Case cases[] = {
        {"hidepid=invisible", ProcLine("rw,hidepid=invisible"), true},
        {"hidepid=2 (older kernels)", ProcLine("rw,hidepid=2"), true},
        {"hidepid=noaccess", ProcLine("rw,hidepid=noaccess"), true},
        // Members of the gid= group read every process's arguments.
        {"hidepid=invisible with a gid exemption", ProcLine("rw,hidepid=invisible,gid=27"), false},
        {"hidepid=ptraceable", ProcLine("rw,hidepid=ptraceable"), true},
        {"no hidepid", ProcLine("rw"), false},
        {"hidepid=off", ProcLine("rw,hidepid=off"), false},
        {"a later /proc mount without it", ProcLine("rw,hidepid=2") + ProcLine("rw"), false},
        {"no proc on /proc", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc(c.mountInfo);
        EXPECT_EQ(CheckProcVisibility((tmp.path() / "mountinfo").string()).hidden, c.hidden);
    }
    // A mount table that cannot be read counts as not hidden, so doubt leads to a refusal.
    EXPECT_FALSE(CheckProcVisibility((tmp.path() / "none").string()).hidden);

    oneWay();
    proc(ProcLine("rw,relatime"));
    EXPECT_FALSE(login());
    // Not even the records are listed: /proc is checked before the first iscsiadm run.
    EXPECT_TRUE(iscsiadm.calls().empty());
    EXPECT_TRUE(Has(log.all(), "without hidepid")) << log.all();
    EXPECT_TRUE(Has(log.all(), "mount -o remount,hidepid=invisible /proc")) << log.all();
    EXPECT_TRUE(Has(log.all(), "[client 7]")) << log.all();
}

TEST_F(InitiatorChap, AnUnsafeOrBrokenSecretsFileOrNoInitiatorNameRefusesTheLogin) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"readable by others",
         [&] { chap("[default]\nuser = u\nsecret = " + kSecret + "\n", 0644); }, "chmod 600"},
        {"a short secret", [&] { chap("[default]\nuser = u\nsecret = short\n"); }, "at least 12"},
        {"no initiator name",
         [&] {
             // Keep this case last. It leaves initiatorname.iscsi without a name, and a case after
             // it would start from that.
             oneWay();
             WriteFile(tmp.path() / "initiatorname.iscsi", "# none yet\n");
         },
         "has no InitiatorName= line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a message from the case before could satisfy the checks below.
        log.clear();
        c.arrange();
        EXPECT_FALSE(login());
        EXPECT_TRUE(iscsiadm.calls().empty());
        EXPECT_TRUE(Has(log.all(), "refused")) << log.all();
        EXPECT_TRUE(Has(log.all(), c.says)) << log.all();
        EXPECT_FALSE(Has(log.all(), kSecret)) << log.all();
    }
}

TEST_F(InitiatorChap, ALoginRefusedForAuthorisationSaysWhatToCheck) {
    // Only the login fails, with 24. With no chap.ini the advice is that the target asks for CHAP;
    // with accounts sent, as below, it names both users and the section they came from.
    iscsiadm.on("* --login", 24);
    EXPECT_FALSE(login());
    EXPECT_TRUE(Has(log.all(), "asks for CHAP")) << log.all();

    log.clear();
    mutual();
    EXPECT_FALSE(login());
    const std::string said = log.all();
    EXPECT_TRUE(Has(said, "exited with 24")) << said;
    EXPECT_TRUE(Has(said, "user host-a")) << said;
    EXPECT_TRUE(Has(said, "target_user storage-a")) << said;
    EXPECT_TRUE(Has(said, "chap.ini [default]")) << said;
    EXPECT_FALSE(Has(said, kSecret)) << said;
}

// iscsiadm quotes a value it cannot take in its error output, which reaches
// our messages: the secret is hidden there too.
TEST_F(InitiatorChap, WhatIscsiadmSaysAboutTheUpdateIsRedacted) {
    mutual();
    // The listing and the new record match no pattern and exit 0 without output, so the login gets
    // as far as the update. That run fails with 7 and quotes argument 22, the secret, on its error
    // output.
    const fs::path loud = tmp.path() / "loud-iscsiadm";
    WriteFile(loud,
              "#!/bin/sh\ncase \"$*\" in *auth.password*) echo \"iscsiadm: unknown value format "
              "'${22}' for parameter name '${20}'\" >&2; exit 7 ;; esac\nexit 0\n");
    fs::permissions(loud, fs::perms::owner_all);
    ksso::initiator::Settings s = SettingsFor(iscsiadm, sysfs, &log);
    s.iscsiadm = loud.string();
    s.initiatorNameFile = (tmp.path() / "initiatorname.iscsi").string();
    s.mountInfo = (tmp.path() / "mountinfo").string();
    EXPECT_FALSE(OpenIscsi(s).loginTarget(kPortal, kIqn));
    EXPECT_TRUE(Has(log.all(), "unknown value format '********'")) << log.all();
    EXPECT_FALSE(Has(logged(), kSecret)) << logged();
}

}  // namespace
