// What the tgt backend refuses before tgt sees it: names, backing paths,
// settings, and set-ups that would let an initiator reach data not granted to it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/IniFile.h"
#include "config/Schema.h"
#include "scsitarget/tgt/Exposure.h"
#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Names.h"
#include "scsitarget/core/Settings.h"

using namespace ksso::scsitarget;

namespace {

// Calls the checks that stand before tgt one by one, with no tgtd or tgtadm running. Name, uuid,
// path and access checks return the reason for a refusal as text, and an empty string means
// accepted; a setting out of bounds throws ConfigError instead. Tests on refusals look for a
// fragment of the reason or just for its presence, so wording may change around it. Path, identity
// and access tests work on real files in a folder of their own, since links and file types count
// there. The access rule is tried on hand-written LUNs first, then on those Exposure derives from
// a listing and a record.
TEST(TgtNames, TargetNames) {
    EXPECT_EQ(TargetNameProblem("iqn.2026-12.com.example:ks.snap.42"), "");
    EXPECT_EQ(TargetNameProblem(std::string(223, 'a')), "");
    // Each name comes with a fragment its refusal must mention: the offending character in quotes,
    // or its escaped form for a line break. The length limit is met from both sides: 223 bytes
    // pass above, 224 are refused with their count.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "empty"},          {std::string(224, 'a'), "224 bytes"},
        {"iqn.x:Upper", "'U'"}, {"iqn.x:a,b", "','"},
        {"iqn.x:a_b", "'_'"},   {"iqn.x:a b", "' '"},
        {"iqn.x:a/b", "'/'"},   {std::string("iqn.x:a\nb"), "\\x0a"},
    };
    for (const auto& [name, mention] : bad) {
        std::string problem = TargetNameProblem(name);
        EXPECT_NE(problem.find(mention), std::string::npos) << name << " -> " << problem;
    }
}

// Upper case passes here, while a target name with a capital is refused. The loop asks for some
// reason and leaves its wording open.
TEST(TgtNames, InitiatorNames) {
    EXPECT_EQ(InitiatorNameProblem("iqn.2026-12.com.example:Mount-Host"), "");
    for (const std::string& name :
         {std::string(""), std::string("iqn.a,b"), std::string("iqn.a#b"), std::string("iqn.a b"),
          std::string("iqn.a\tb"), std::string("iqn.a\nb")})
        EXPECT_NE(InitiatorNameProblem(name), "") << name;
}

// A slash or two dots in a row are refused wherever they stand, even in a..b, because with them a
// uuid could name a path outside its folder.
TEST(TgtNames, DevSnapUuids) {
    EXPECT_EQ(DevSnapUuidProblem("6f1c2e9a-0b3d-4c5e-8f70-123456789abc"), "");
    for (const char* uuid : {"", "..", "../etc/passwd", "a/b", "a..b", "/abs"})
        EXPECT_NE(DevSnapUuidProblem(uuid), "") << uuid;
}

class TgtFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template must be a writable array,
        // and it is copied to dir_ after the call succeeded.
        char dir[] = "/tmp/ksso-rules-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const std::string& name) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << "data";
        return p;
    }
    std::string dir_;
};

TEST_F(TgtFiles, BackingPaths) {
    EXPECT_EQ(BackingPathProblem(file("a.img")), "");
    // The file with the comma exists, so its refusal can't come from absence. The folder and
    // /dev/null exist too and are refused for their kind: a character device is neither regular
    // nor block.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "empty"},
        {"a.img", "not absolute"},
        {file("a,b.img"), "comma"},
        {dir_ + "/missing.img", "No such file"},
        {dir_, "neither a regular file nor a block device"},
        {"/dev/null", "neither a regular file nor a block device"},
    };
    for (const auto& [path, mention] : bad) {
        std::string problem = BackingPathProblem(path);
        EXPECT_NE(problem.find(mention), std::string::npos) << path << " -> " << problem;
    }
}

// Both files hold the same bytes, so identity can't rest on content. A path where nothing exists
// still has an identity, equal to itself and different from another missing path's.
TEST_F(TgtFiles, IdentityFollowsLinks) {
    std::string a = file("a.img");
    std::string b = file("b.img");
    std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    EXPECT_EQ(BackingIdentity(link), BackingIdentity(a));
    EXPECT_NE(BackingIdentity(a), BackingIdentity(b));
    EXPECT_EQ(BackingIdentity(dir_ + "/gone"), BackingIdentity(dir_ + "/gone"));
    EXPECT_NE(BackingIdentity(dir_ + "/gone"), BackingIdentity(dir_ + "/gone2"));
}

// An admitted initiator reaches every LUN of the target, so UngrantedReach names a problem when
// one of them holds data not granted to it. With q at LUN 2 granted to B alone, A would reach q;
// with the link to p there, A has that data through LUN 1 already.
TEST_F(TgtFiles, AccessRule) {
    const std::string p = file("p.img");
    const std::string q = file("q.img");
    const std::string pLink = dir_ + "/p-link";
    ASSERT_EQ(::symlink(p.c_str(), pLink.c_str()), 0);
    struct Case {
        const char* what;
        std::vector<ExposedLun> luns;
        std::set<std::string> acl;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"one LUN, its grantee", {{1, p, {"A"}}}, {"A"}, true},
        {"two grantees of the same data", {{1, p, {"A"}}, {2, pLink, {"B"}}}, {"A", "B"}, true},
        {"a second LUN with other data", {{1, p, {"A"}}, {2, q, {"B"}}}, {"A", "B"}, false},
        {"a new ungranted LUN with other data", {{1, p, {"A"}}, {2, q, {}}}, {"A"}, false},
        {"a new ungranted LUN with the same data", {{1, p, {"A"}}, {2, p, {}}}, {"A"}, true},
        {"different data, nobody admitted", {{1, p, {}}, {2, q, {}}}, {}, true},
        {"one grantee of both", {{1, p, {"A"}}, {2, q, {"A"}}}, {"A"}, true},
        {"an ACL entry without a grant", {{1, p, {"A"}}}, {"A", "ALL"}, false},
    };
    for (const Case& c : cases) {
        std::string why = UngrantedReach(c.luns, c.acl);
        EXPECT_EQ(why.empty(), c.allowed) << c.what << ": " << why;
    }
}

TEST_F(TgtFiles, ExposureGrantsOnlyTheDataTheRecordKnows) {
    const std::string p = file("p.img");
    const std::string q = file("q.img");
    ShownTarget shown;
    shown.luns = {{0, "controller", "beaf10", "None"}, {1, "disk", "S1", p}, {2, "disk", "S2", q}};
    TargetRecord record{"iqn.x:t", {}};
    record.addLun(LunRecord{1, "S1", p, {"A"}});
    record.addLun(LunRecord{2, "S2", p, {"A"}});  // tgt serves other data at LUN 2
    record.addLun(LunRecord{3, "S3", p, {}});     // planned, not in tgt yet
    // The controller at LUN 0 is left out, which makes three entries. LUN 1 keeps A's grant
    // because path and record agree; LUN 2 loses it because tgt shows q where the record says p;
    // LUN 3 comes from the record alone.
    std::vector<ExposedLun> e = Exposure(shown, record);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].grants, std::vector<std::string>{"A"});
    EXPECT_TRUE(e[1].grants.empty());
    EXPECT_EQ(e[2].number, 3);
    EXPECT_NE(UngrantedReach(e, {"A"}), "");  // A would reach q
}

// registry.ini as the backend gets it: checked against its schema first.
ksso::config::IniFile CheckedRegistry(const std::string& text) {
    // A refusal leaves here as an exception, so ReadSettings isn't reached with values the schema
    // rejects.
    ksso::config::IniFile ini = ksso::config::IniFile::Parse(text, "registry.ini");
    ksso::config::Check(ini, ksso::config::RegistrySchema());
    return ini;
}

TEST(TgtSettings, DefaultsValuesAndRefusals) {
    Settings s = ReadSettings(CheckedRegistry(""));
    EXPECT_EQ(s.tgtadm, "/usr/sbin/tgtadm");
    EXPECT_EQ(s.controlPort, 0);
    EXPECT_TRUE(s.tgtdCommand.empty());
    EXPECT_EQ(s.stateDir, "/var/lib/ksso");
    EXPECT_EQ(s.devSnapDir, "/var/lib/ksso/devsnaps");
    EXPECT_EQ(s.tgtadmTimeout.count(), 30000);
    EXPECT_EQ(s.tgtdStartWait.count(), 10000);

    // The command is split at spaces into arguments, and the text from the semicolon on is dropped
    // as a comment.
    s = ReadSettings(CheckedRegistry(
        "[ScsiTarget]\nsTgtdCommand = /usr/sbin/tgtd --iscsi portal=0.0.0.0:3260 ; comment\n"
        "nTgtControlPort = 7\nnTgtadmTimeoutMs = 250\nnTgtdStartWaitMs = 40\n"
        "sStateDir = /srv/state\nsTgtadm =\nsDevSnapDir =\n"));
    EXPECT_EQ(s.tgtdCommand,
              (std::vector<std::string>{"/usr/sbin/tgtd", "--iscsi", "portal=0.0.0.0:3260"}));
    EXPECT_EQ(s.controlPort, 7);
    EXPECT_EQ(s.tgtadmTimeout.count(), 250);
    EXPECT_EQ(s.tgtdStartWait.count(), 40);
    EXPECT_EQ(s.stateDir, "/srv/state");
    EXPECT_EQ(s.tgtadm, "/usr/sbin/tgtadm");  // empty keeps the default
    EXPECT_EQ(s.devSnapDir, "/var/lib/ksso/devsnaps");

    // Each bad line gets a registry of its own, so one refusal can't stand in for another.
    for (const char* bad :
         {"nTgtControlPort = 32768", "nTgtControlPort = -1", "sStateDir = relative/dir",
          "sDevSnapDir = devsnaps", "nTgtadmTimeoutMs = 0", "nTgtdStartWaitMs = 3600001"})
        EXPECT_THROW(CheckedRegistry(std::string("[ScsiTarget]\n") + bad + "\n"),
                     ksso::config::ConfigError)
            << bad;
}

}  // namespace
