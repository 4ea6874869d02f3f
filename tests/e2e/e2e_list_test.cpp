// ksso-host list against a real tgtd: what the plug-in exported, read back
// from its records and tgt's listing, and each change made behind its back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "E2eWorld.h"
#include "HostTool.h"
#include "SnapInfo.h"
#include "scsitarget/tgt/ShowOutput.h"

using ksso::harness::SnapshotRecord;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

namespace e2e {
namespace {

// Metadata keys of a snapshot record: kTgt holds the name of the exported target, kLun the fields
// "number|serial|initiator", which LunField picks by index from 0.
constexpr int kTgt = KSSO::SM_MDT_SCSI_TARGET_IQN;
constexpr int kLun = KSSO::SM_MDT_SCSI_LUN_PROP;
// The start of the names the plug-in gives its targets. A target made by hand under it is judged
// as the plug-in's own, where one under another name would not be reported as unrecorded.
const std::string kOurPrefix = "iqn.2026-12.com.example.scsiserver:";

// The helpers are public because the changes in the table below are plain functions outside the
// fixture, which reach the world only through a List reference. MakeSnapshotFile is published
// again for the same reason.
class List : public E2eWorld {
public:
    using E2eWorld::MakeSnapshotFile;

    ksso::os::RunResult Tool(const std::vector<std::string>& args) {
        return RunHostTool(dir / "config", args);
    }

    // Runs one tgtadm command past the plug-in, so no grant record learns of it. The assertion
    // needs a void function and leaves only this one when it fails: the calling test goes on.
    void Tgtadm(std::vector<std::string> args) {
        // The common options go in front of the caller's. The control port sends the command to
        // this test's tgtd and not to one on the default port.
        args.insert(args.begin(),
                    {tgtd.tgtadm(), "-C", std::to_string(tgtd.controlPort()), "--lld", "iscsi"});
        ksso::os::RunResult r = ksso::os::RunProcess(args);
        ASSERT_TRUE(r.ok()) << r.err;
    }

    // Looks the tid up in tgtd's own listing at the time of the call, so it is independent of what
    // the list command reports. 0 means no target has that name.
    int TidOf(const std::string& target) {
        for (const auto& t : ksso::scsitarget::ParseShowTargets(TgtdTargets()))
            if (t.name == target)
                return t.tid;
        return 0;
    }

    // Maps one hardware snapshot on the storage host; answers its record.
    SnapshotRecord MapOne(const std::string& uuid, long long id) {
        // The UUID names the backing file and is also its content, so two snapshots never share a
        // device. The set is replaced by this one record, yet what an earlier call exported stays
        // in tgtd.
        WriteSet({HardwareRecord(uuid, id, MakeSnapshotFile(uuid + ".img", uuid))});
        auto mapped = Host({"map", "--target-side"});
        EXPECT_EQ(mapped.exitCode, 0) << mapped.out;
        return ReadSet().snapshots[0];
    }

    std::string RecordFile(const std::string& target) const {
        return dir / ("state/tgt/" + target + ".rec");
    }

    // tgtd gone and back, on new ports, as after a crash or a reboot.
    void RestartTgtd() {
        // Taken before the restart, since controlPort() answers the new port afterwards. The
        // registry must hold this exact text, or the replace below throws.
        const std::string before = "nTgtControlPort = " + std::to_string(tgtd.controlPort());
        tgtd.Stop();
        ksso::harness::TgtDaemonOptions options;
        options.logFile = dir / "tgtd.log";
        std::string error;
        ASSERT_TRUE(tgtd.Start(options, error)) << error;
        // Without the new port in the registry the tool would call a port nobody answers on and
        // exit 2, instead of finding a running tgtd that has lost the target.
        std::string registry = ReadText(dir / "config/registry.ini");
        registry.replace(registry.find(before), before.size(),
                         "nTgtControlPort = " + std::to_string(tgtd.controlPort()));
        WriteText(dir / "config/registry.ini", registry);
    }
};

// Two snapshots are mapped by separate requests, then both output forms are checked against the
// records the plug-in wrote back and against tgtd's own listing.
TEST_F(List, ShowsAConsistentHostAsATableAndAsJson) {
    SnapshotRecord a = MapOne("hw-a", 9101);
    SnapshotRecord b = MapOne("hw-b", 9102);

    auto table = Tool({"list"});
    EXPECT_EQ(table.exitCode, 0) << table.out << table.err;
    EXPECT_THAT(table.out, HasSubstr("Consistent: the records in " + (dir / "state/tgt")));
    // One row per LUN, its cells under the header's columns.
    std::vector<std::string> lines;
    // Cuts the output at each newline: "ab\ncd\n" gives "ab" from 0 to 2 and "cd" from 3 to 5,
    // then the search from 6 finds nothing and ends the loop. Text after the last newline would be
    // dropped.
    for (size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(table.out.substr(at, end - at));
    // The header and one row for each of the two LUNs; lines[0] may only be read once this holds.
    ASSERT_GE(lines.size(), 3u);
    const size_t stateColumn = lines[0].find("STATE");
    for (const SnapshotRecord* r : {&a, &b}) {
        const std::string iqn = r->metadata.at(kTgt);
        // The space after the name is compared too, so a target whose name merely begins with this
        // one, such as one ending in 91011 beside 9101, is not taken for it.
        auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, iqn.size() + 1, iqn + " ") == 0;
        });
        ASSERT_NE(row, lines.end()) << table.out;
        // The cell has to start at the same offset as its heading, which fails if a long name or
        // serial pushes the row out of line.
        EXPECT_EQ(row->find("live"), stateColumn) << *row;
        EXPECT_THAT(*row, HasSubstr(LunField(r->metadata.at(kLun), 1)));
        EXPECT_THAT(*row, HasSubstr(r->mappedDevice));
        EXPECT_THAT(*row, HasSubstr(mountIqn));
    }

    auto listed = Tool({"list", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    json j = json::parse(listed.out);
    EXPECT_EQ(j["stateDir"], dir / "state");
    EXPECT_EQ(j["consistent"], true);
    EXPECT_TRUE(j["inconsistencies"].empty());
    ASSERT_EQ(j["targets"].size(), 2u);
    for (const SnapshotRecord* r : {&a, &b}) {
        const std::string iqn = r->metadata.at(kTgt);
        auto t = std::find_if(j["targets"].begin(), j["targets"].end(),
                              [&](const json& x) { return x["name"] == iqn; });
        ASSERT_NE(t, j["targets"].end()) << iqn;
        // Compared with the tid tgtd itself lists, as the record metadata read here holds only the
        // name.
        EXPECT_EQ((*t)["tid"], TidOf(iqn));
        EXPECT_EQ((*t)["recorded"], true);
        EXPECT_THAT((*t)["acl"].get<std::vector<std::string>>(), ElementsAre(mountIqn));
        // tgt gives each target a controller at LUN 0. A count of one shows that it is left out
        // and only the snapshot's disk is listed.
        ASSERT_EQ((*t)["luns"].size(), 1u);
        const json& lun = (*t)["luns"][0];
        // The JSON number is an integer while the record keeps the LUN as text, so it is turned
        // into text for the comparison.
        EXPECT_EQ(std::to_string(lun["number"].get<int>()), LunField(r->metadata.at(kLun), 0));
        EXPECT_EQ(lun["serial"], LunField(r->metadata.at(kLun), 1));
        EXPECT_EQ(lun["path"], r->mappedDevice);
        EXPECT_EQ(lun["state"], "live");
        EXPECT_THAT(lun["grants"].get<std::vector<std::string>>(), ElementsAre(mountIqn));
    }
}

// One row of the table: a change made after a clean mapping, and what list must then say. The
// change is a plain function pointer, so its lambda cannot capture and gets all it needs as
// arguments.
struct ByHandChange {
    const char* name;
    // On the target of the snapshot the test mapped, and its tid.
    void (*apply)(List& world, const std::string& target, int tid);
    // The kinds in the order they are reported; the JSON output is compared with the whole list,
    // so an extra kind fails as well.
    std::vector<std::string> kinds;
    const char* words;
};

// GoogleTest finds this by argument lookup and prints the name for the parameter in place of the
// struct's raw bytes.
void PrintTo(const ByHandChange& change, std::ostream* out) {
    *out << change.name;
}

// List already derives from a test class, so only the parameter interface is added to it.
class ListAfterAChangeByHand : public List, public testing::WithParamInterface<ByHandChange> {};

// The list run before the change must exit 0, which ties whatever is reported afterwards to the
// change alone.
TEST_P(ListAfterAChangeByHand, NamesTheInconsistencyAndExitsOne) {
    const ByHandChange& change = GetParam();
    const std::string target = MapOne("hw-c", 9201).metadata.at(kTgt);
    ASSERT_EQ(Tool({"list"}).exitCode, 0);
    change.apply(*this, target, TidOf(target));

    auto table = Tool({"list"});
    EXPECT_EQ(table.exitCode, 1) << table.out;
    // The cut word matches both singular and plural: one kind looks for "1 inconsistenc", two for
    // "2 inconsistenc".
    EXPECT_THAT(table.out, HasSubstr("\n" + std::to_string(change.kinds.size()) + " inconsistenc"));
    for (const std::string& kind : change.kinds)
        EXPECT_THAT(table.out, HasSubstr("\n  " + kind + ": "));
    EXPECT_THAT(table.out, HasSubstr(change.words));

    auto listed = Tool({"list", "--json"});
    EXPECT_EQ(listed.exitCode, 1);
    json j = json::parse(listed.out);
    EXPECT_EQ(j["consistent"], false);
    std::vector<std::string> kinds;
    for (const json& i : j["inconsistencies"])
        kinds.push_back(i["kind"]);
    EXPECT_EQ(kinds, change.kinds) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(
    Each, ListAfterAChangeByHand,
    testing::Values(
        ByHandChange{"AclEntry",
                     [](List& w, const std::string&, int tid) {
                         // Admits a second initiator to the plug-in's target; its record still
                         // grants only the mount host.
                         w.Tgtadm({"--op", "bind", "--mode", "target", "--tid", std::to_string(tid),
                                   "-Q", "iqn.2026-12.com.example:intruder"});
                     },
                     {"unjustified-acl"},
                     "admits 'iqn.2026-12.com.example:intruder', which no grant justifies"},
        ByHandChange{"Lun",
                     [](List& w, const std::string&, int tid) {
                         // No serial is given, so tgt makes up its own, which begins with "beaf"
                         // and matches no recorded LUN.
                         w.Tgtadm({"--op", "new", "--mode", "logicalunit", "--tid",
                                   std::to_string(tid), "--lun", "2", "-b",
                                   w.MakeSnapshotFile("by-hand.img", "by hand")});
                     },
                     {"foreign-lun"},
                     "serves LUN 2 (serial 'beaf"},
        // Judged all the same beside what is not ours: every problem at once.
        ByHandChange{"LunAndAclEntry",
                     [](List& w, const std::string&, int tid) {
                         w.Tgtadm({"--op", "new", "--mode", "logicalunit", "--tid",
                                   std::to_string(tid), "--lun", "2", "-b",
                                   w.MakeSnapshotFile("by-hand.img", "by hand")});
                         w.Tgtadm({"--op", "bind", "--mode", "target", "--tid", std::to_string(tid),
                                   "-Q", "iqn.2026-12.com.example:intruder"});
                     },
                     {"foreign-lun", "unjustified-acl"},
                     "admits 'iqn.2026-12.com.example:intruder', which no grant justifies (bound "
                     "by hand, maybe for the LUN the plug-in did not make"},
        ByHandChange{"TgtdRestart",
                     [](List& w, const std::string&, int) { w.RestartTgtd(); },
                     {"target-missing"},
                     "the next plug-in request restores it"},
        ByHandChange{"UnrecordedTarget",
                     [](List& w, const std::string&, int) {
                         // tgtadm leaves the choice of tid to the caller, and the expected words
                         // repeat this number.
                         w.Tgtadm({"--op", "new", "--mode", "target", "--tid", "77", "-T",
                                   kOurPrefix + "by.hand"});
                     },
                     {"unrecorded-target"},
                     "(tid 77) carries this plug-in's naming but has no record"},
        // Its target is then one with the plug-in's naming and no usable record.
        ByHandChange{"DamagedRecord",
                     [](List& w, const std::string& target, int) {
                         // The export in tgtd is untouched. One extra line is enough for the whole
                         // record to be refused, so the target then stands there without one.
                         const std::string record = w.RecordFile(target);
                         WriteText(record, ReadText(record) + "x\n");
                     },
                     {"unusable-record", "unrecorded-target"},
                     "the grant record is damaged"}),
    [](const testing::TestParamInfo<ByHandChange>& info) { return info.param.name; });

// Exit 2 is kept apart from 1: the exports could not be examined at all, so nothing is said about
// their consistency.
TEST_F(List, SaysWhyItCouldNotLookAndExitsTwo) {
    MapOne("hw-d", 9301);
    const std::string registry = ReadText(dir / "config/registry.ini");
    struct Case {
        const char* name;
        // These are std::function because the lambdas capture the test's locals, by reference, to
        // break and restore them.
        std::function<void()> breakIt, mendIt;
        std::string words;
    };
    const std::string state = dir / "state";
    for (const Case& c : {
             // Stopping tgtd has to come last, since its mending does nothing and any later case
             // would find it still stopped.
             Case{"broken registry.ini",
                  [&] { WriteText(dir / "config/registry.ini", registry + "no equals sign\n"); },
                  [&] { WriteText(dir / "config/registry.ini", registry); },
                  dir / "config/registry.ini line"},
             Case{"state directory others may write", [&] { ::chmod(state.c_str(), 0777); },
                  [&] { ::chmod(state.c_str(), 0755); },
                  "'" + state + "' is writable by group or others (mode 0777)"},
             Case{"tgtd not answering", [&] { tgtd.Stop(); }, [] {},
                  "tgtd does not answer on control port"},
         }) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        // The checks up to the mending are expectations, not assertions, so a failed one still
        // lets mendIt run and the next case starts from a working host.
        auto r = Tool({"list"});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_THAT(r.err, HasSubstr("ksso-host list: cannot look at the exports: "));
        EXPECT_THAT(r.err, HasSubstr(c.words));
        EXPECT_EQ(r.out, "");
        c.mendIt();
    }
}

}  // namespace
}  // namespace e2e
