// CHAP in a real open-iscsi node record: the installed iscsiadm, run in a
// mount namespace of its own over a private database folder (so the host's
// /etc/iscsi is never touched), takes the accounts the backend gives it,
// empties the target's account for one-way CHAP, and keeps no secret once
// the record is deleted. No iscsid runs, so the login itself fails; what is
// checked is the record it would use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "initiator/OpenIscsi.h"
#include "initiator_support.h"
#include "os/ProcessRunner.h"

using namespace initiator_test;
using ksso::initiator::OpenIscsi;

namespace {

constexpr const char* kIscsiadm = "/usr/sbin/iscsiadm";
const std::string kIqn = "iqn.2026-12.com.example:snap-1";
const std::string kPortal = "127.0.0.1:3260";
// The two secrets share no full text, so finding one on disk or in the log cannot be mistaken for
// the other.
const std::string kSecret = "host-secret-0123";
const std::string kTargetSecret = "target-secret-4567";

class ChapNodeRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // Making a mount namespace and bind mounts needs root. A skip in SetUp keeps the test body
        // from running, but TearDown is still called.
        if (::geteuid() != 0 || ::access(kIscsiadm, X_OK) != 0)
            GTEST_SKIP() << "needs root and " << kIscsiadm;
        fs::create_directories(db());
        fs::create_directories(tmp.path() / "lock");
        // For the inner sh, $0 is the private database folder and $1 the private lock folder;
        // shift drops $1, so "$@" is again what the caller passed. With "-m node" the inner shell
        // sees db, lock, -m, node and executes iscsiadm with -m node. The mounts exist only in the
        // new namespace and go away with the process.
        WriteFile(wrapper(), std::string("#!/bin/sh\nexec unshare -m --propagation private sh -c '"
                                         "mount --bind \"$0\" /etc/iscsi && "
                                         "mount --bind \"$1\" /run/lock && shift && exec ") +
                                 kIscsiadm + " \"$@\"' '" + db().string() + "' '" +
                                 (tmp.path() / "lock").string() + "' \"$@\"\n");
        fs::permissions(wrapper(), fs::perms::owner_all);
        // A harmless call through the whole wrapper shows whether unshare and both mounts work
        // here, before a test depends on them. Containers often forbid them even to root.
        const ksso::os::RunResult probe = iscsiadm({"--version"});
        if (!probe.ok())
            GTEST_SKIP() << "no private mount namespace for iscsiadm here: " << probe.err;
        ::setenv("KSSO_CONFIG_DIR", tmp.path().c_str(), 1);
        WriteFile(tmp.path() / "initiatorname.iscsi",
                  "InitiatorName=iqn.2026-12.com.example:mount-a\n");
        // A mount table in which /proc has hidepid=2, the option that hides other users'
        // processes. initiator() hands it to the backend so the outcome does not depend on how
        // this machine mounts /proc.
        WriteFile(tmp.path() / "mountinfo", "22 28 0:21 / /proc rw - proc proc rw,hidepid=2\n");
    }
    void TearDown() override { ::unsetenv("KSSO_CONFIG_DIR"); }

    fs::path db() const { return tmp.path() / "etc-iscsi"; }
    fs::path wrapper() const { return tmp.path() / "private-iscsiadm"; }
    ksso::os::RunResult iscsiadm(const Args& args) const {
        Args argv{wrapper().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return ksso::os::RunProcess(argv);
    }
    // Mode 0600 is part of the setup: a chap.ini that its group or others can read is refused when
    // it is loaded.
    void chap(const std::string& text) {
        WriteFile(tmp.path() / "chap.ini", text);
        ::chmod((tmp.path() / "chap.ini").c_str(), 0600);
    }
    // A new backend for each call, so what the second login does comes from chap.ini and the node
    // record, not from an object kept since the first. SettingsFor fills in the fakes first, and
    // the wrapper then replaces the fake iscsiadm.
    OpenIscsi initiator() {
        ksso::initiator::Settings s = SettingsFor(fake, sysfs, &log);
        s.iscsiadm = wrapper().string();
        s.initiatorNameFile = (tmp.path() / "initiatorname.iscsi").string();
        s.mountInfo = (tmp.path() / "mountinfo").string();
        s.networkTimeout = std::chrono::milliseconds(20000);
        return OpenIscsi(s);
    }
    // The record's auth lines as iscsiadm shows them with their secrets.
    std::string auth() const {
        // -S makes iscsiadm print the secrets it otherwise masks; without it the passwords could
        // not be compared.
        std::istringstream lines(iscsiadm({"-m", "node", "-T", kIqn, "-p", kPortal, "-S"}).out);
        std::string line, found;
        // The chap_algs line is dropped so that the expected text does not depend on which digest
        // algorithms the installed iscsiadm lists.
        while (std::getline(lines, line))
            if (line.rfind("node.session.auth.", 0) == 0 &&
                line.find("chap_algs") == std::string::npos)
                found += line + "\n";
        return found;
    }
    // Whether any file of the private database holds `text`.
    bool onDisk(const std::string& text) const {
        for (const auto& entry : fs::recursive_directory_iterator(db())) {
            if (!entry.is_regular_file())
                continue;
            // A new stream for each file keeps contents apart. An empty file inserts nothing and
            // leaves str() empty, so it cannot match.
            std::stringstream content;
            content << std::ifstream(entry.path()).rdbuf();
            if (content.str().find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // tmp must be declared first: fake and sysfs are built from its path, and members are
    // destroyed in reverse order, so the folder outlives them.
    TempDir tmp;
    FakeIscsiadm fake{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
};

// A record that a login made for itself goes again when the login fails,
// and its secrets with it.
TEST_F(ChapNodeRecord, AFailedLoginLeavesNoRecordItMade) {
    chap("[default]\nuser = host-a\nsecret = " + kSecret +
         "\ntarget_user = storage-a\ntarget_secret = " + kTargetSecret + "\n");
    EXPECT_FALSE(initiator().loginTarget(kPortal, kIqn));  // no iscsid to log in with
    EXPECT_EQ(iscsiadm({"-m", "node"}).exitCode, 21) << log.all();
    EXPECT_FALSE(onDisk(kSecret));
    EXPECT_FALSE(onDisk(kTargetSecret));
}

// Another tool's record of our portal, made by hand here without a tag, gets
// none of our accounts and stays at our release. A record made as our logins
// make theirs, with the tag, keeps the accounts until our release deletes it.
TEST_F(ChapNodeRecord, IscsiadmKeepsTheAccountsUntilTheRecordIsDeleted) {
    ASSERT_TRUE(iscsiadm({"-m", "node", "-o", "new", "-T", kIqn, "-p", kPortal}).ok());
    chap("[default]\nuser = host-a\nsecret = " + kSecret +
         "\ntarget_user = storage-a\ntarget_secret = " + kTargetSecret + "\n");
    EXPECT_FALSE(initiator().loginTarget(kPortal, kIqn));
    EXPECT_NE(log.all().find("is not ours"), std::string::npos) << log.all();
    EXPECT_FALSE(onDisk(kSecret));
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn)) << log.all();
    EXPECT_EQ(iscsiadm({"-m", "node"}).exitCode, 0);
    ASSERT_TRUE(iscsiadm({"-m", "node", "-T", kIqn, "-p", kPortal, "-o", "delete"}).ok());

    ASSERT_TRUE(
        iscsiadm({"-m", "node", "-o", "new", "-T", kIqn, "-p", kPortal + ",1", "-I", "default"})
            .ok());
    EXPECT_FALSE(initiator().loginTarget(kPortal, kIqn));  // no iscsid to log in with
    EXPECT_EQ(auth(),
              "node.session.auth.authmethod = CHAP\n"
              "node.session.auth.username = host-a\n"
              "node.session.auth.password = " +
                  kSecret +
                  "\n"
                  "node.session.auth.username_in = storage-a\n"
                  "node.session.auth.password_in = " +
                  kTargetSecret + "\n");
    EXPECT_TRUE(onDisk(kSecret));

    chap("[default]\nuser = host-a\nsecret = " + kSecret + "\n");
    EXPECT_FALSE(initiator().loginTarget(kPortal, kIqn));
    EXPECT_EQ(auth(),
              "node.session.auth.authmethod = CHAP\n"
              "node.session.auth.username = host-a\n"
              "node.session.auth.password = " +
                  kSecret +
                  "\n"
                  "node.session.auth.username_in = <empty>\n"
                  "node.session.auth.password_in = <empty>\n");
    EXPECT_FALSE(onDisk(kTargetSecret));

    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn)) << log.all();
    EXPECT_EQ(iscsiadm({"-m", "node"}).exitCode, 21);
    EXPECT_FALSE(onDisk(kSecret));
    for (const std::string& run : log.runs()) {
        EXPECT_EQ(run.find(kSecret), std::string::npos) << run;
        EXPECT_EQ(run.find(kTargetSecret), std::string::npos) << run;
    }
}

// What tells our records, as this iscsiadm stores and lists them: of the
// target's records on the host, the one made as our logins make theirs goes;
// one made by hand without a tag stays.
TEST_F(ChapNodeRecord, OnlyTheRecordMadeAsOursIsDeleted) {
    ASSERT_TRUE(iscsiadm({"-m", "node", "-o", "new", "-T", kIqn, "-p", "127.0.0.1:3260"}).ok());
    ASSERT_TRUE(
        iscsiadm({"-m", "node", "-o", "new", "-T", kIqn, "-p", "127.0.0.1:3261,1", "-I", "default"})
            .ok());
    EXPECT_TRUE(initiator().deleteNodeRecords("127.0.0.1", kIqn)) << log.all();
    const std::string left = iscsiadm({"-m", "node"}).out;
    EXPECT_NE(left.find("127.0.0.1:3260,"), std::string::npos) << left;
    EXPECT_EQ(left.find("127.0.0.1:3261,"), std::string::npos) << left;
    EXPECT_NE(log.all().find("The node record of target " + kIqn +
                             " for portal 127.0.0.1:3260 (iface default, no portal group tag, "
                             "static) stays"),
              std::string::npos)
        << log.all();
}

// This iscsiadm reads a record without a tag as the portal's record for any
// iface, and would replace it with ours: another iface's such record stays.
TEST_F(ChapNodeRecord, AnotherIfacesUntaggedRecordOutlivesOurLogin) {
    ASSERT_TRUE(iscsiadm({"-m", "iface", "-I", "othertool", "-o", "new"}).ok());
    ASSERT_TRUE(
        iscsiadm({"-m", "node", "-o", "new", "-T", kIqn, "-p", kPortal, "-I", "othertool"}).ok());
    EXPECT_FALSE(initiator().loginTarget(kPortal, kIqn));
    EXPECT_NE(log.all().find("refused: iface othertool has a node record"), std::string::npos)
        << log.all();
    const ksso::os::RunResult left = iscsiadm({"-m", "node", "-T", kIqn});
    EXPECT_NE(left.out.find("iface.iscsi_ifacename = othertool"), std::string::npos) << left.out;
}

}  // namespace
