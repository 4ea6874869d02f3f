// Loading a plug-in and running one request from a file, against a stand-in plug-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Cli.h"
#include "Outcome.h"
#include "Plugin.h"
#include "Run.h"
#include "SnapshotSet.h"
#include "TempDir.h"

using namespace ksso::harness;
using testing::HasSubstr;
using testing::Not;

namespace {

TEST(PluginLoad, NamesEveryMissingExport) {
    std::string error;
    EXPECT_EQ(Plugin::Load(KSSO_FAKE_PARTIAL_PLUGIN, error), nullptr);
    EXPECT_THAT(error, HasSubstr(std::string(KSSO_FAKE_PARTIAL_PLUGIN) +
                                 ": not a usable plug-in: missing exports ksso_revertSnaps, "
                                 "ksso_reconcileSnaps, o_logger"));
}

TEST(PluginLoad, NamesAFileThatDoesNotLoad) {
    e2e::TempDir dir;
    e2e::WriteText(dir / "junk.so", "not an ELF file");
    std::string error;
    EXPECT_EQ(Plugin::Load(dir / "junk.so", error), nullptr);
    EXPECT_THAT(error, HasSubstr("junk.so: cannot load the plug-in: "));
    // The same call succeeds with a complete plug-in, so the refusals above come from the files
    // and not from Load refusing everything.
    ASSERT_NE(Plugin::Load(KSSO_FAKE_PLUGIN, error), nullptr) << error;
}

class RunRequestTest : public testing::Test {
protected:
    e2e::TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::string file = dir / "set.json";
    std::ostringstream out, err;

    // Adds the file and plug-in options to the given arguments, so a test passes only the command
    // and its road. A parse error is reported but does not stop the run. Output gathers in out and
    // err over several calls.
    int Run(std::vector<std::string> args) {
        Options options;
        std::string error;
        args.push_back("--snapshots=" + file);
        args.push_back("--plugin=" KSSO_FAKE_PLUGIN);
        EXPECT_TRUE(ParseCommandLine(args, options, error)) << error;
        // The second argument is the default plug-in path; --plugin is given above, so this name
        // must never be loaded.
        return RunRequest(options, "unused-default.so", out, err);
    }
    // Reads the file anew, so the tests see what was really written and not what RunRequest held
    // in memory.
    SnapshotSet Reload() {
        SnapshotSet set;
        std::string error;
        EXPECT_TRUE(LoadSnapshotSet(file, set, error)) << error;
        return set;
    }
};

TEST_F(RunRequestTest, SendsTheFlagsOfTheRoadAskedFor) {
    // The stand-in marks every map record 9 SnapMapped and writes no LUN
    // properties: a success only for the target-side map.
    struct Case {
        std::vector<std::string> args;
        const char* flags;
        int exitCode;
    };
    // Target-side adds 32 to the volume flags: 1 becomes 33. Remap leaves those at 1 and adds 2 to
    // the power of 37 to the action flags: 137438953472 + 2 = 137438953474.
    for (const Case& c : {
             Case{{"map"}, "flags volume=1 action=2 count=2", kExitRequestFailed},
             Case{{"map", "--target-side"}, "flags volume=33 action=2 count=2", kExitOk},
             Case{{"map", "--remap"},
                  "flags volume=1 action=137438953474 count=2",
                  kExitRequestFailed},
             Case{{"unmap", "--target-side"}, "flags volume=33 action=2 count=2", kExitOk},
         }) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        // Other bits of the file's flags pass through untouched.
        e2e::WriteText(file, R"({"request": {"volumeFlags": 1, "actionFlags": 2},
                                 "snapshots": [{"uuid": "a"}, {"uuid": "b"}]})");
        // Without this the unmap case could match the identical flags line left by the target-side
        // map.
        out.str("");
        EXPECT_EQ(Run(c.args), c.exitCode);
        EXPECT_THAT(out.str(), HasSubstr(c.flags));
        // What the file keeps is the file's own flags, not this run's side.
        EXPECT_EQ(Reload().request.volumeFlags, 1);
        EXPECT_EQ(Reload().request.actionFlags, 2);
    }
}

TEST_F(RunRequestTest, PrintsTheLogAndTableAndWritesTheRecordsBack) {
    // Record a starts at status 3 and b without one, so the 9 read back below shows that an old
    // status is replaced.
    e2e::WriteText(file, R"({"snapshots": [{"uuid": "a", "status": 3}, {"uuid": "b"}]})");
    EXPECT_EQ(Run({"map", "--target-side"}), kExitOk);
    EXPECT_THAT(out.str(), HasSubstr("L0 #1 fake::mapSnaps: record 1 uuid b\n"));
    EXPECT_THAT(out.str(), HasSubstr("host: ksso_mapSnaps answered 0\n"));
    EXPECT_THAT(out.str(), HasSubstr("9 SnapMapped  b"));
    SnapshotSet set = Reload();
    ASSERT_EQ(set.snapshots.size(), 2u);
    EXPECT_EQ(set.snapshots[0].status, 9);
    EXPECT_EQ(set.snapshots[1].metadata.at(115), "iqn.2026-12.test:b");
    // Only the file itself may remain; a temporary file left by the write-back would appear in
    // this list.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"set.json"});
    EXPECT_EQ(err.str(), "");
}

TEST_F(RunRequestTest, AFailedRequestExitsOneAndStillWritesBack) {
    e2e::WriteText(file, R"({"snapshots": [{"uuid": "fail"}]})");
    EXPECT_EQ(Run({"unmap"}), kExitRequestFailed);
    EXPECT_THAT(out.str(), HasSubstr("ksso_unmapSnaps answered 1"));
    EXPECT_EQ(Reload().snapshots[0].status, 14);
}

TEST_F(RunRequestTest, ABadFileIsLeftExactlyAsItWas) {
    // The quotes make engineId a string where an integer is expected, and the error must name the
    // exact field.
    const std::string bad = R"({"snapshots": [{"uuid": "a", "engineId": "53"}]})";
    e2e::WriteText(file, bad);
    EXPECT_EQ(Run({"map", "--target-side"}), kExitHarnessError);
    EXPECT_THAT(err.str(), HasSubstr(file + ": snapshots[0].engineId: expected an integer"));
    EXPECT_THAT(out.str(), Not(HasSubstr("fake::")));  // the plug-in was never called
    EXPECT_EQ(e2e::ReadText(file), bad);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"set.json"});
}

TEST_F(RunRequestTest, APluginThatDoesNotLoadLeavesTheFileAlone) {
    const std::string good = R"({"snapshots": [{"uuid": "a"}]})";
    e2e::WriteText(file, good);
    Options options;
    std::string error;
    // Here the options and their values are separate arguments, where Run joins them with an
    // equals sign; the parser takes both forms.
    ASSERT_TRUE(ParseCommandLine({"map", "--snapshots", file, "--plugin", KSSO_FAKE_PARTIAL_PLUGIN},
                                 options, error));
    EXPECT_EQ(RunRequest(options, "", out, err), kExitHarnessError);
    EXPECT_THAT(err.str(), HasSubstr("missing exports"));
    // Comparing the raw text also catches a load and save that keeps the values but changes the
    // layout.
    EXPECT_EQ(e2e::ReadText(file), good);
}

struct BadArgs {
    std::vector<std::string> args;
    // A part of the message that must appear, not the whole of it.
    const char* error;
};

TEST(CommandLine, RefusesWhatCannotBeRun) {
    for (const BadArgs& c : {
             BadArgs{{}, "no command given"},
             BadArgs{{"mount"}, "unknown command mount"},
             BadArgs{{"map"}, "--snapshots FILE is needed"},
             BadArgs{{"map", "--snapshots"}, "--snapshots needs a value"},
             BadArgs{{"unmap", "--snapshots", "f", "--remap"}, "unmap has no remap road"},
             BadArgs{{"map", "--snapshots", "f", "--target-side=yes"}, "takes no value"},
             BadArgs{{"map", "--snapshots", "f", "--force"}, "unknown option --force"},
             BadArgs{{"map", "--snapshots", "f", "extra"}, "unexpected argument extra"},
         }) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, o, error));
        EXPECT_THAT(error, HasSubstr(c.error));
    }
    Options o;
    std::string error;
    // Help wins over an otherwise complete map command: parsing succeeds and the command becomes
    // Help.
    ASSERT_TRUE(ParseCommandLine({"map", "--snapshots", "f", "--help"}, o, error));
    EXPECT_EQ(o.command, Command::Help);
    EXPECT_THAT(HelpText("/p.so"), HasSubstr("(default: /p.so)"));
}

}  // namespace
