// What ksso-host list makes of records and tgt listings that disagree in the
// ways a real tgtd is hard to bring to: each case names exactly the kinds it
// should, and nothing a running request or tgt's own files explain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ExportView.h"
#include "scsitarget/lio/LioLayout.h"
#include "scsitarget/tgt/TgtConf.h"

using namespace ksso::harness;
using ksso::scsitarget::LioTarget;
using ksso::scsitarget::LunRecord;
using ksso::scsitarget::LunState;
using ksso::scsitarget::ShownLun;
using ksso::scsitarget::ShownNexus;
using ksso::scsitarget::ShownTarget;
using ksso::scsitarget::TargetRecord;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Begins with the namePrefix each test passes in, which is what makes a target of this name count
// as the plug-in's.
const std::string kName = "iqn.2026-12.com.example.scsiserver:ks.snap.1";
// The one initiator that live LUNs built by Lun grant, and the one InTgt admits unless told
// otherwise; the two sides therefore agree by default.
const std::string kGranted = "iqn.2026-12.com.example:mount";
// The only holder the first test's alive callback reports as running. Any other token, such as
// "dead", stands for a client that has gone.
const std::string kLiveToken = "0123456789abcdef0123456789abcdef";

// Builds the record's side of a LUN. Its path comes from the number, "/snap/1" for LUN 1, just as
// InTgt does it, so the backing path agrees and a case differs only in what it sets on purpose.
LunRecord Lun(int number, const std::string& serial, LunState state = LunState::Live,
              const std::string& holder = "") {
    LunRecord l(number, serial, "/snap/" + std::to_string(number), {kGranted});
    l.state = state;
    l.holder = holder;
    // A LUN that is not live has granted nobody yet, so a pending one adds no access that tgt
    // would be expected to admit.
    if (state != LunState::Live)
        l.grants.clear();
    return l;
}

// Builds tgt's side of the same target. InTgt({{1, "s1"}}) shows LUN 1 with serial s1 and path
// "/snap/1", admits kGranted and has no sessions, which matches a record holding Lun(1, "s1").
ShownTarget InTgt(std::vector<std::pair<int, std::string>> luns,
                  std::vector<std::string> acl = {kGranted}, std::vector<ShownNexus> nexuses = {}) {
    ShownTarget t;
    t.tid = 4;
    t.name = kName;
    // tgt lists a controller at LUN 0 for each target. No record mentions it, and the agreeing
    // case proves it is not taken for a foreign LUN.
    t.luns.push_back({0, "controller", "beaf40", "None"});
    for (const auto& [number, serial] : luns)
        t.luns.push_back({number, "disk", serial, "/snap/" + std::to_string(number)});
    t.acl = std::move(acl);
    t.nexuses = std::move(nexuses);
    return t;
}

// The two sides to compare and the kinds expected, in order. Problems hold the messages for record
// files that could not be used, which reach the comparison beside the records and not among them.
struct Case {
    const char* name;
    std::vector<TargetRecord> records;
    std::vector<ShownTarget> shown;
    std::vector<std::string> kinds;
    std::vector<std::string> problems = {};
};

// Works on its own copy, so the record shared by the other cases keeps its state.
TargetRecord Deleting(TargetRecord r) {
    r.deleting = true;
    return r;
}

TEST(ExportView, NamesWhatDisagreesAndNothingElse) {
    const TargetRecord one(kName, {Lun(1, "s1")});
    // Its name lacks the plug-in's prefix, so it may only be counted among the other targets,
    // never reported.
    ShownTarget other = InTgt({{1, "x"}});
    other.name = "iqn.2026-12.com.example:someone-else";
    // Each case changes one thing. A different serial at the same number is one lun-differs, not a
    // missing LUN plus a foreign one. In the running request's case tgt admits nobody, which alone
    // would be missing-acl as in the case further up, but the live holder kLiveToken keeps the
    // target from being judged.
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
        // Decides whether a pending LUN belongs to a request under way or was left by a dead one,
        // without any real process behind it.
        in.alive = [](const std::string& token) { return token == kLiveToken; };
        const ExportView view = CompareExports(in);
        std::vector<std::string> kinds;
        for (const Inconsistency& i : view.inconsistencies) {
            kinds.push_back(i.kind);
            // A kind the comparison uses must also stand in the published list of kinds.
            EXPECT_THAT(InconsistencyKinds(), testing::Contains(i.kind));
        }
        // Compares the whole list and its order, so an unexpected extra finding fails the case
        // too.
        EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
        // Only the first case shows two targets, its second being the one not ours; the others
        // must count none.
        EXPECT_EQ(view.otherTargets, c.shown.size() > 1 ? 1u : 0u);
    }
}

// Another tool's LUN in one of our targets keeps the target from being
// deleted, but access is still judged there as the next request judges it:
// while a LUN of ours is served, access no grant justifies reaches it; once
// only the other LUN is left, only our grants' access is ours to judge, and a
// missing entry of ours is not bound again beside it.
TEST(ExportView, JudgesAccessInATargetBesideAnotherToolsLun) {
    const TargetRecord one(kName, {Lun(1, "s1")});
    // A session by an initiator that no record grants, whether or not the target's ACL admits it.
    const std::vector<ShownNexus> intruder = {ShownNexus{3, "iqn.intruder", {0}}};
    // Words are the pieces of text that must appear somewhere in the findings; deleting marks the
    // record as one whose target is being removed.
    struct AccessCase {
        const char* name;
        ShownTarget shown;
        std::vector<std::string> kinds;
        std::vector<std::string> words;
        bool deleting = false;
    };
    // The same intruder is judged differently. With LUN 1 served, both its entry and its session
    // are named. With only LUN 2 left they are passed over, and just our missing LUN and entry are
    // reported. During deletion the single unjustified-acl is the mount host's own entry, as its
    // grant is to go.
    for (const AccessCase& c : {
             AccessCase{"beside ours, an entry and a session no grant justifies",
                        InTgt({{1, "s1"}, {2, "theirs"}}, {kGranted, "iqn.intruder"}, intruder),
                        {"foreign-lun", "unjustified-acl", "unjustified-session"},
                        {"serves LUN 2 (serial 'theirs'",
                         "admits 'iqn.intruder', which no grant justifies (bound by hand, maybe "
                         "for the LUN the plug-in did not make",
                         "reaches the plug-in's LUNs too: the next plug-in request ends it"}},
             AccessCase{"only theirs left, with their own access; our grant not admitted",
                        InTgt({{2, "theirs"}}, {"iqn.intruder"}, intruder),
                        {"foreign-lun", "lun-missing", "missing-acl"},
                        {"serves LUN 2", "makes no LUN in a target that serves a LUN it did not make",
                         "the plug-in does not admit it again while the target serves a LUN the "
                         "plug-in did not make"}},
             // Its deletion under way: the next request takes away our LUN
             // and our grant's access, and leaves the rest.
             AccessCase{"ours to be taken away beside theirs",
                        InTgt({{1, "s1"}, {2, "theirs"}}, {kGranted, "iqn.intruder"}, intruder),
                        {"foreign-lun", "leftover-lun", "unjustified-acl"},
                        {"LUN 1 (serial 's1', backed by '/snap/1') of",
                         "admits 'iqn.2026-12.com.example:mount'"},
                        true},
         }) {
        SCOPED_TRACE(c.name);
        ExportSources in;
        in.records = {c.deleting ? Deleting(one) : one};
        in.shown = {c.shown};
        in.recordDir = "/state/tgt";
        in.namePrefix = "iqn.2026-12.com.example.scsiserver:";
        // No request is running, so nothing is excused as being under way.
        in.alive = [](const std::string&) { return false; };
        const ExportView view = CompareExports(in);
        std::vector<std::string> kinds;
        // The texts are joined because a case does not say which finding carries which words.
        std::string texts;
        for (const Inconsistency& i : view.inconsistencies) {
            kinds.push_back(i.kind);
            texts += i.text + "\n";
        }
        EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
        for (const std::string& w : c.words)
            EXPECT_THAT(texts, HasSubstr(w));
    }
}

// tgt's service brings back what its configuration files say: a file that
// still names the host a remap (killed at its rename) moved the grant away
// from is an inconsistency, as is one of a target being deleted.
TEST(ExportView, ComparesTgtsConfigurationFilesWithTheRecords) {
    const std::string moved = "iqn.2026-12.com.example:old-host";
    const TargetRecord now(kName, {Lun(1, "s1")});
    // The same target and LUN with the grant still on the old host. Formatting this record yields
    // the file a remap would have left behind had it stopped before replacing it.
    TargetRecord before = now;
    before.luns[0].grants = {moved};
    struct ConfCase {
        const char* name;
        TargetRecord record;
        std::string conf;
        std::vector<std::string> kinds;
        const char* words;
    };
    // What tgt shows matches the record in the first two cases, so the stale file alone causes
    // conf-differs. For the deleted target both tgt and the file still hold it, yet that is
    // reported once, as a leftover-target.
    for (const ConfCase& c : {
             ConfCase{"as the record", now, ksso::scsitarget::FormatTgtConf(now), {}, ""},
             ConfCase{"naming the host the grant moved from",
                      now,
                      ksso::scsitarget::FormatTgtConf(before),
                      {"conf-differs"},
                      "admits 'iqn.2026-12.com.example:old-host', which the record does not "
                      "grant"},
             ConfCase{"of a target being deleted",
                      Deleting(now),
                      ksso::scsitarget::FormatTgtConf(now),
                      {"leftover-target"},
                      ""},
         }) {
        SCOPED_TRACE(c.name);
        ExportSources in;
        in.records = {c.record};
        in.shown = {InTgt({{1, "s1"}})};
        // Files are keyed by target name, which pairs each with its record.
        in.confFiles[kName] = c.conf;
        in.confDir = "/state/tgt/conf";
        in.recordDir = "/state/tgt";
        in.namePrefix = "iqn.2026-12.com.example.scsiserver:";
        in.alive = [](const std::string&) { return false; };
        const ExportView view = CompareExports(in);
        std::vector<std::string> kinds;
        for (const Inconsistency& i : view.inconsistencies) {
            kinds.push_back(i.kind);
            EXPECT_THAT(i.text, HasSubstr(c.words));
        }
        EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
    }
}

// Our naming without a record here may be another state directory's export:
// never advised for deletion without saying so.
TEST(ExportView, UnrecordedTargetMayBelongToAnotherStateDirectory) {
    // The records are left empty, so the only sign of who owns the target is its name.
    ExportSources in;
    in.shown = {InTgt({{1, "s1"}})};
    in.recordDir = "/state/tgt";
    in.namePrefix = "iqn.2026-12.com.example.scsiserver:";
    in.alive = [](const std::string&) { return false; };
    const ExportView view = CompareExports(in);
    // Exactly one finding is needed before its text can be read by index.
    ASSERT_EQ(view.inconsistencies.size(), 1u);
    const std::string& text = view.inconsistencies[0].text;
    const size_t warning = text.find("may belong to another state directory");
    ASSERT_NE(warning, std::string::npos) << text;
    // The warning has to come before the command, so it is read first. A text without the command
    // passes as well, because find then answers npos, the largest size_t.
    EXPECT_LT(warning, text.find("tgtadm --op delete")) << text;
}

// The same comparison on the kernel's target, which masks per LUN: what
// another tool made there is named, and the rest is still judged.
TEST(ExportView, NamesWhatDisagreesOnTheKernelsTarget) {
    // The path of the backing object derived from the serial. On this backend a LUN is recognised
    // as ours by the object it is linked to, where tgt's listing gives a serial.
    const std::string object = ksso::scsitarget::lio::ObjectDir(false, "s1");
    // A path that follows from no recorded serial, so the LUN linked to it must be foreign.
    const std::string theirs = "target/core/fileio_9/theirs";
    const TargetRecord one(kName, {Lun(1, "s1")});
    // Builds a target as read from the kernel: each LUN number with the object it is linked to,
    // empty when linked to nothing, and for each initiator its pairs of mapped LUN numbers. Portal
    // and group are set as the plug-in wants them, so only the arguments can disagree.
    const auto Seen = [&](std::map<int, std::string> luns,
                          std::map<std::string, std::map<int, int>> acls) {
        LioTarget t;
        t.name = kName;
        t.exists = true;
        t.luns = std::move(luns);
        t.acls = std::move(acls);
        t.group = t.enabled = true;
        t.portals = {"0.0.0.0:3260"};
        return t;
    };
    const LioTarget agreeing = Seen({{1, object}}, {{kGranted, {{1, 1}}}});
    // Starts from the agreeing state, so the second portal group is the only difference until a
    // case adds its own.
    LioTarget otherGroup = agreeing;
    otherGroup.otherTpgs = {"tpgt_2"};
    struct LioCase {
        const char* name;
        std::vector<TargetRecord> records;
        LioTarget seen;
        std::vector<std::string> kinds;
    };
    // An initiator mapped only to the foreign LUN is not reported beside it, whereas an ACL with
    // no mapping at all is unjustified. LUN 2 is accepted with its object built with true, so only
    // LUN 1, linked to nothing, is missing there. The dead client's pending LUN counts as leftover
    // even though nothing is linked to it.
    for (const LioCase& c : {
             LioCase{"agreeing", {one}, agreeing, {}},
             LioCase{"another tool's LUN, and its mapping, beside ours",
                     {one},
                     Seen({{1, object}, {2, theirs}}, {{kGranted, {{1, 1}}}, {"iqn.x", {{2, 2}}}}),
                     {"foreign-lun"}},
             LioCase{"another portal group, and an empty ACL",
                     {one},
                     [&] {
                         LioTarget t = otherGroup;
                         // Indexing the map creates the entry with no mappings, which is the empty
                         // ACL the case needs.
                         t.acls["iqn.x"];
                         return t;
                     }(),
                     {"foreign-portal-group", "unjustified-acl"}},
             LioCase{"a LUN linked to nothing, and a grant not mapped",
                     {TargetRecord(kName, {Lun(1, "s1"), Lun(2, "s2")})},
                     Seen({{1, ""}, {2, ksso::scsitarget::lio::ObjectDir(true, "s2")}}, {}),
                     {"lun-missing", "missing-acl"}},
             LioCase{"a LUN a dead client was setting up",
                     {TargetRecord(kName, {Lun(1, "s1"), Lun(2, "s2", LunState::Pending, "dead")})},
                     Seen({{1, object}, {2, ""}}, {{kGranted, {{1, 1}}}}),
                     {"leftover-lun"}},
             LioCase{"a target being deleted", {Deleting(one)}, agreeing, {"leftover-target"}},
             // A portal someone added beside ours is theirs, and harms nobody.
             LioCase{"a portal besides ours",
                     {one},
                     [&] {
                         // Added beside the expected portal, which is still present, so nothing is
                         // reported.
                         LioTarget t = agreeing;
                         t.portals.push_back("127.0.0.2:3260");
                         return t;
                     }(),
                     {}},
             LioCase{"only another portal, and the group disabled",
                     {one},
                     [&] {
                         LioTarget t = agreeing;
                         // Replaces the expected portal instead of joining it, which turns the
                         // same extra address into portal-missing.
                         t.portals = {"127.0.0.2:3260"};
                         t.enabled = false;
                         return t;
                     }(),
                     {"portal-missing", "portal-group-disabled"}},
         }) {
        SCOPED_TRACE(c.name);
        ExportSources in;
        in.records = c.records;
        in.lio = {c.seen};
        in.recordDir = "/state/lio";
        in.configfsRoot = "/sys/kernel/config";
        // The same address Seen puts on the target; a different one here would make each case
        // report a missing portal.
        in.lioPortal = "0.0.0.0:3260";
        in.namePrefix = "iqn.2026-12.com.example.scsiserver:";
        in.alive = [](const std::string&) { return false; };
        const ExportView view = CompareLioExports(in);
        std::vector<std::string> kinds;
        for (const Inconsistency& i : view.inconsistencies)
            kinds.push_back(i.kind);
        EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
        EXPECT_EQ(view.backend, "lio");
    }
}

// Keeps a finding only if the second look repeats it, so one caused by a change between the two
// looks drops out.
TEST(ExportView, KeepsOnlyWhatBothLooksShow) {
    const Inconsistency a{"missing-acl", "t", "one"}, b{"lun-missing", "t", "two"};
    // The second list holds a missing-acl for the same target but with another text, and that is
    // not enough to keep the first one: kind, target and text must all match. Only b is in both.
    const std::vector<Inconsistency> both = SeenInBoth({a, b}, {b, {"missing-acl", "t", "other"}});
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].text, "two");
}

}  // namespace
