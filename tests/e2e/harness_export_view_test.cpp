// What ksso-host list makes of records and tgt listings that disagree in the
// ways a real tgtd is hard to bring to: each case names exactly the kinds it
// should, and nothing a running request or tgt's own files explain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ExportView.h"
#include "scsitarget/TgtConf.h"

using namespace ksso::harness;
using ksso::scsitarget::LunRecord;
using ksso::scsitarget::LunState;
using ksso::scsitarget::ShownLun;
using ksso::scsitarget::ShownNexus;
using ksso::scsitarget::ShownTarget;
using ksso::scsitarget::TargetRecord;
using testing::ElementsAreArray;

namespace {

// Feeds hand-made records and tgt listings to CompareExports, with no tgtd and no files, and
// checks the kinds of inconsistency it returns. Lun builds the record side and InTgt the tgt side;
// both derive the path from the LUN number and default to the same initiator, so a case differs
// only where it says so. Whether a pending LUN's holder still runs is decided by the alive
// function the test supplies. SeenInBoth is checked separately, on two lists of findings.
const std::string kName = "iqn.2026-12.com.example.scsiserver:ks.snap.1";
const std::string kGranted = "iqn.2026-12.com.example:mount";
// The one holder token that alive accepts; another, such as "dead", stands for a client that is
// gone.
const std::string kLiveToken = "0123456789abcdef0123456789abcdef";

LunRecord Lun(int number, const std::string& serial, LunState state = LunState::Live,
              const std::string& holder = "") {
    LunRecord l(number, serial, "/snap/" + std::to_string(number), {kGranted});
    l.state = state;
    l.holder = holder;
    // A LUN still being set up admits nobody yet, so the grant given to the constructor is taken
    // away again.
    if (state != LunState::Live)
        l.grants.clear();
    return l;
}

// tid is fixed at 4, and tgt's own serials follow from it: "beaf40" is LUN 0 and "beaf42" in the
// cases LUN 2.
ShownTarget InTgt(std::vector<std::pair<int, std::string>> luns,
                  std::vector<std::string> acl = {kGranted}, std::vector<ShownNexus> nexuses = {}) {
    ShownTarget t;
    t.tid = 4;
    t.name = kName;
    // tgt gives a target this controller itself; the agreeing case shows that it must not be
    // reported as a foreign LUN.
    t.luns.push_back({0, "controller", "beaf40", "None"});
    for (const auto& [number, serial] : luns)
        t.luns.push_back({number, "disk", serial, "/snap/" + std::to_string(number)});
    t.acl = std::move(acl);
    t.nexuses = std::move(nexuses);
    return t;
}

// problems has a default, so only the damaged-file case needs to give it.
struct Case {
    const char* name;
    std::vector<TargetRecord> records;
    std::vector<ShownTarget> shown;
    std::vector<std::string> kinds;
    std::vector<std::string> problems = {};
};

// Works on a copy, so the record the cases share stays undeleted.
TargetRecord Deleting(TargetRecord r) {
    r.deleting = true;
    return r;
}

TEST(ExportView, NamesWhatDisagreesAndNothingElse) {
    const TargetRecord one(kName, {Lun(1, "s1")});
    ShownTarget other = InTgt({{1, "x"}});
    // The name lacks namePrefix, so the target is only counted. Judged as one of ours, it would be
    // reported for having no record.
    other.name = "iqn.2026-12.com.example:someone-else";
    for (const Case& c : {
             Case{"agreeing, with tgt's own address entry and a target not ours",
                  {one},
                  {InTgt({{1, "s1"}}, {kGranted, ksso::scsitarget::kNoAddress}), other},
                  {}},
             Case{"another serial", {one}, {InTgt({{1, "s2"}})}, {"lun-differs"}},
             Case{"a live LUN gone",
                  {TargetRecord(kName, {Lun(1, "s1"), Lun(2, "s2")})},
                  {InTgt({{1, "s1"}})},
                  {"lun-missing"}},
             Case{"a grant tgt does not admit", {one}, {InTgt({{1, "s1"}}, {})}, {"missing-acl"}},
             Case{"a session without a grant",
                  {one},
                  {InTgt({{1, "s1"}}, {kGranted}, {ShownNexus{3, "iqn.intruder", {0}}})},
                  {"unjustified-session"}},
             Case{"a LUN a dead client was setting up",
                  {TargetRecord(kName, {Lun(1, "s1"), Lun(2, "", LunState::Pending, "dead")})},
                  {InTgt({{1, "s1"}, {2, "beaf42"}})},
                  {"leftover-lun"}},
             Case{"a target being deleted, still in tgt",
                  {Deleting(one)},
                  {InTgt({{1, "s1"}})},
                  {"leftover-target"}},
             Case{
                 "a target being deleted, gone from tgt", {Deleting(one)}, {}, {"leftover-record"}},
             // A request under way may have written its record and not yet
             // changed tgt: not judged.
             Case{"a LUN a running request is setting up",
                  {TargetRecord(kName, {Lun(1, "s1"), Lun(2, "", LunState::Pending, kLiveToken)})},
                  {InTgt({{1, "s1"}}, {})},
                  {}},
             Case{"a damaged record file",
                  {},
                  {},
                  {"unusable-record"},
                  {"the grant record is "
                   "damaged: (x.rec)"}},
         }) {
        SCOPED_TRACE(c.name);
        ExportSources in;
        in.records = c.records;
        in.recordProblems = c.problems;
        in.shown = c.shown;
        in.recordDir = "/state/tgt";
        in.namePrefix = "iqn.2026-12.com.example.scsiserver:";
        // This alone separates the two pending cases. Held by "dead", LUN 2 is a leftover. Held by
        // the live token, nothing is reported, though tgt shows neither LUN 2 nor the grant of LUN
        // 1.
        in.alive = [](const std::string& token) { return token == kLiveToken; };
        const ExportView view = CompareExports(in);
        std::vector<std::string> kinds;
        for (const Inconsistency& i : view.inconsistencies) {
            kinds.push_back(i.kind);
            // A kind that CompareExports reports must also be in the published list, so adding one
            // means extending both.
            EXPECT_THAT(InconsistencyKinds(), testing::Contains(i.kind));
        }
        EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
        // Only the first case shows two targets, the second being someone else's.
        EXPECT_EQ(view.otherTargets, c.shown.size() > 1 ? 1u : 0u);
    }
}

TEST(ExportView, KeepsOnlyWhatBothLooksShow) {
    const Inconsistency a{"missing-acl", "t", "one"}, b{"lun-missing", "t", "two"};
    // a is missing from the second look. The finding there with the same kind and target has
    // another text, so it does not count as a again, and only b remains.
    const std::vector<Inconsistency> both = SeenInBoth({a, b}, {b, {"missing-acl", "t", "other"}});
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].text, "two");
}

}  // namespace
