// ksso-host list with sBackend = lio, against the configfs-shaped fake tree:
// exports made by the kernel target backend read back from configfs and the
// lio records, and each change made behind the backend's back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../platform/lio_support.h"
#include "ListCommand.h"

using namespace liofix;
using ksso::harness::Options;
using ksso::harness::RunList;
using nlohmann::json;
using testing::HasSubstr;

namespace {

// The UnrecordedTarget case uses this prefix to make a target look like the backend's own. A name
// without it, such as the one ending in ":other", is only counted.
const std::string kPrefix = "iqn.2026-12.com.example.scsiserver:";
const std::string kTarget = kPrefix + "ks.snap.501";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";

// Each test starts from one target with one LUN granted to kA, with records and configfs in
// agreement, and lists it through RunList in the same process.
class LioList : public ::testing::Test {
protected:
    LioList() : b(w.client()) {
        const std::string config = w.dir() + "/config";
        std::filesystem::create_directories(config);
        const ksso::scsitarget::Settings s = w.settings();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any listing reads it.
        std::ofstream(config + "/registry.ini")
            << "[ScsiTarget]\nsBackend = lio\nsStateDir = " << s.stateDir
            << "\nsConfigfsRoot = " << s.configfsRoot << "\n[Log]\nsLogFile = " << s.log.file
            << "\n";
        ::setenv("KSSO_CONFIG_DIR", config.c_str(), 1);
        b.startService();
        b.addTarget(kTarget, "");
        // The LUN needs its target to exist, and the mapping below needs the number returned here.
        lun = ExportLun(b, kTarget, w.backing("one.img"), &serial);
        b.mapHost(lun, kTarget, kA);
        b.finish();
    }
    // The variable belongs to the whole process, so it is removed to keep later tests from reading
    // this fixture's settings.
    ~LioList() override { ::unsetenv("KSSO_CONFIG_DIR"); }

    struct Answer {
        int exit;
        std::string out, err;
    };
    Answer List(bool asJson = false) {
        Options o;
        o.json = asJson;
        std::ostringstream out, err;
        const int exit = RunList(o, out, err);
        return {exit, out.str(), err.str()};
    }
    // Runs a listing of its own in JSON and keeps the kinds in the order reported, so the
    // comparison with a case's list is sensitive to order.
    std::vector<std::string> Kinds() {
        std::vector<std::string> kinds;
        const json j = json::parse(List(true).out);
        for (const json& i : j["inconsistencies"])
            kinds.push_back(i["kind"]);
        return kinds;
    }

    // Has to stay ahead of b: members are initialised in the order declared, and b is bound to
    // what w.client() returns.
    LioWorld w;
    LioBackend& b;
    std::string serial;
    // The cases below spell out lun_1 in their paths, so they rely on this first LUN getting
    // number 1.
    int lun = 0;
};

TEST_F(LioList, ShowsAConsistentHostFromConfigfsAsATableAndAsJson) {
    // Another tool's target is counted, not listed.
    w.configfs().makeDir("target/iscsi/iqn.2026-12.com.example:other");
    Answer table = List();
    // The foreign target does not spoil the result: the exit code is 0 and the host still counts
    // as consistent.
    EXPECT_EQ(table.exit, 0) << table.out << table.err;
    EXPECT_THAT(table.out, HasSubstr("Consistent: the records in " + w.settings().stateDir +
                                     "/lio and the kernel's target agree."));
    EXPECT_THAT(table.out, HasSubstr(kTarget));
    EXPECT_THAT(table.out, HasSubstr(serial));
    EXPECT_THAT(table.out, HasSubstr("1 other target(s) in the kernel's target"));

    Answer listed = List(true);
    EXPECT_EQ(listed.exit, 0) << listed.err;
    json j = json::parse(listed.out);
    EXPECT_EQ(j["backend"], "lio");
    EXPECT_EQ(j["consistent"], true);
    // Stops the test if the count is wrong, because the lines below index the first element.
    ASSERT_EQ(j["targets"].size(), 1u);
    const json& t = j["targets"][0];
    EXPECT_EQ(t["name"], kTarget);
    // The key has to be there with a null value: t is const, and operator[] on a const json object
    // cannot add a missing key.
    EXPECT_EQ(t["tid"], nullptr);
    EXPECT_EQ(t["present"], true);
    EXPECT_EQ(t["recorded"], true);
    EXPECT_EQ(t["acl"], json::array({kA}));
    ASSERT_EQ(t["luns"].size(), 1u);
    EXPECT_EQ(t["luns"][0]["serial"], serial);
    EXPECT_EQ(t["luns"][0]["state"], "live");
    EXPECT_EQ(t["luns"][0]["grants"], json::array({kA}));
}

// Each change by hand is named, with what the next request does about it.
struct ByHand {
    // Also becomes part of the test's name through the generator at the end of the list, so it
    // must be unique and made of letters, digits or underscores.
    const char* name;
    std::function<void(FakeConfigFs&, LioWorld&)> apply;
    // The complete list in the expected order, so an extra finding fails the case as well as a
    // missing one.
    std::vector<std::string> kinds;
    const char* words;
};

// GoogleTest finds this by argument lookup and uses it in failure messages, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ByHand& c, std::ostream* os) {
    *os << c.name;
}

// LioList is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class LioListByHand : public LioList, public ::testing::WithParamInterface<ByHand> {};

TEST_P(LioListByHand, NamesTheInconsistencyAndExitsOne) {
    const ByHand& c = GetParam();
    // The fixture's constructor has already built the consistent state, so the change made here is
    // the only difference the listing can find.
    c.apply(w.configfs(), w);
    Answer table = List();
    EXPECT_EQ(table.exit, 1) << table.out << table.err;
    EXPECT_THAT(table.out, HasSubstr(c.words));
    EXPECT_EQ(Kinds(), c.kinds) << List(true).out;
}

// Defined after kTarget and kB because globals in one file are initialised in order. Being global,
// it can be used in the lambdas without a capture.
const std::string kMappedB = Mapped(kTarget, kB, 1);

INSTANTIATE_TEST_SUITE_P(
    Each, LioListByHand,
    ::testing::Values(
        ByHand{"MappingByHand",
               [](FakeConfigFs& f, LioWorld&) {
                   // Directories are made from the top down, and the link comes last because it
                   // sits inside the mapped LUN's directory. No record grants kB anything, hence
                   // the finding.
                   f.makeDir(Tpg(kTarget) + "/acls/" + kB);
                   f.makeDir(kMappedB);
                   f.link(Tpg(kTarget) + "/lun/lun_1", kMappedB + "/x");
               },
               {"unjustified-acl"},
               "'iqn.2026-12.com.example:host-b' is mapped LUN 1"},
        ByHand{"EveryInitiatorAdmitted",
               [](FakeConfigFs& f, LioWorld&) {
                   f.write(Tpg(kTarget) + "/attrib/generate_node_acls", "1");
               },
               {"unjustified-acl"},
               "admits every initiator (attrib/generate_node_acls is 1, set by hand), so any "
               "initiator can read its LUNs, and the kernel keeps an ACL"},
        ByHand{"PortalRemoved",
               [](FakeConfigFs& f, LioWorld&) { f.removeDir(Tpg(kTarget) + "/np/0.0.0.0:3260"); },
               {"portal-missing"},
               "has no portal on '0.0.0.0:3260' (sLioPortal; removed by hand?)"},
        ByHand{"GroupDisabled",
               [](FakeConfigFs& f, LioWorld&) { f.write(Tpg(kTarget) + "/enable", "0"); },
               {"portal-group-disabled"},
               "is disabled (its enable is 0, written by hand?)"},
        ByHand{"PartialRemoval",
               [](FakeConfigFs& f, LioWorld&) {
                   // Taken apart from the inside out: each link goes before the directory holding
                   // it, and the mapping before the LUN. The records are left alone, so they still
                   // name a grant that configfs has lost.
                   const std::string m = Mapped(kTarget, kA, 1);
                   f.unlink(m + "/ksso");
                   f.removeDir(m);
                   f.unlink(Tpg(kTarget) + "/lun/lun_1/ksso");
                   f.removeDir(Tpg(kTarget) + "/lun/lun_1");
               },
               {"lun-missing", "unjustified-acl"},
               "is recorded as granted but the kernel's target lacks it"},
        ByHand{"ForeignLun",
               [](FakeConfigFs& f, LioWorld&) {
                   // The storage object is made first because the link below points at it. LUN 2
                   // is used since lun_1 is taken by the fixture's own export.
                   f.makeDir("target/core/fileio_0");
                   f.makeDir("target/core/fileio_0/admin");
                   f.makeDir(Tpg(kTarget) + "/lun/lun_2");
                   f.link("target/core/fileio_0/admin", Tpg(kTarget) + "/lun/lun_2/x");
               },
               {"foreign-lun"},
               "removes only its own LUNs and grants and leaves the target"},
        ByHand{"ModuleReload",
               [](FakeConfigFs& f, LioWorld&) { f.LoseEverything(); },
               {"target-missing"},
               "the next plug-in call restores it"},
        // As after sStateDir changed: our naming, no record here.
        ByHand{"UnrecordedTarget",
               [](FakeConfigFs& f, LioWorld&) { f.makeDir("target/iscsi/" + kPrefix + "ks.x"); },
               {"unrecorded-target"},
               "it may belong to another state directory"}),
    [](const ::testing::TestParamInfo<ByHand>& info) { return std::string(info.param.name); });

TEST_F(LioList, SaysWhyItCouldNotLookAndExitsTwo) {
    // Removes the whole target tree, not just the exported target. That is exit 2, could not look,
    // whereas a missing target under a loaded tree is an inconsistency with exit 1.
    std::filesystem::remove_all(w.configfs().full("target"));
    Answer r = List();
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr("the kernel's target is not loaded there"));
    // The reason goes to the error stream alone, so a reader of standard output never gets half a
    // listing.
    EXPECT_EQ(r.out, "");
}

}  // namespace
