// The storage host's plug-in against a real tgtd of the test's own, on
// loopback: the host process killed (SIGKILL) at every tgtadm run of a map or
// an unmap, before or after that run, and a state directory on a full disk.
// After each, the next request must leave access only where a request that
// answered granted it, and tgt must agree with the grant records.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "KillingTgtadm.h"
#include "KsScsiSrvClient.h"
#include "TgtdWorld.h"
#include "config/IniFile.h"
#include "os/ProcessRunner.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtConf.h"

using namespace stress;
using ksso::scsitarget::Failure;
using ksso::scsitarget::FindTarget;
using ksso::scsitarget::LunRecord;
using ksso::scsitarget::TargetRecord;
using ksso::scsitarget::TgtBackend;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Far above the tgtadm runs of any request swept here: reaching it means
// the sweep does not end.
constexpr int kMaxKillPoints = 200;

ksso::os::RunResult RunTool(const std::vector<std::string>& argv, int timeoutMs = 20000) {
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    return ksso::os::RunProcess(argv, options);
}

// ---- the host process ----

// What the host process printed for one record.
struct Printed {
    int status = 0;
    std::string target;
    std::string lunProps;
};

struct DriverRun {
    bool killed = false;
    int result = -1;
    std::map<std::string, Printed> records;  // by UUID
    std::string output;
};

DriverRun Drive(const std::string& mode, const std::vector<std::string>& records) {
    std::vector<std::string> argv{KSSO_MAP_DRIVER, KSSO_PLUGIN_PATH, mode, std::to_string(kMountA)};
    argv.insert(argv.end(), records.begin(), records.end());
    const ksso::os::RunResult r = RunTool(argv, 60000);
    DriverRun run;
    run.killed = r.signal == SIGKILL;
    run.output = r.out + r.err + r.error;
    std::istringstream in(r.out);
    for (std::string word; in >> word;) {
        if (word == "result") {
            in >> run.result;
        } else if (word == "record") {
            std::string uuid;
            Printed p;
            in >> uuid >> p.status >> p.target >> p.lunProps;
            run.records[uuid] = p;
        }
    }
    return run;
}

// ---- what the state directory and tgt hold ----

std::vector<std::string> TempFiles(const std::string& stateDir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(stateDir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(".tmp.", 0) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

// tgt's own configuration under conf/ must bring back exactly what each
// record grants, and nothing for a target without a record. A record that
// grants nothing may have no file yet (it is written as its call ends).
std::vector<std::string> ConfDisagreements(const std::string& stateDir, const TgtState& state) {
    std::vector<std::string> out;
    const std::string dir = stateDir + "/tgt/conf";
    std::set<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && name[0] != '.')
            files.insert(name.substr(0, name.size() - 5));
    }
    for (const TargetRecord& r : state.records) {
        std::ifstream in(dir + "/" + r.name + ".conf");
        std::stringstream text;
        text << in.rdbuf();
        const bool grants = std::any_of(r.luns.begin(), r.luns.end(),
                                        [](const LunRecord& l) { return !l.grants.empty(); });
        if (!in) {
            if (grants)
                out.push_back("recorded, no configuration: " + r.name);
        } else if (text.str() != ksso::scsitarget::FormatTgtConf(r))
            out.push_back("configuration of " + r.name + " is not its record's:\n" + text.str());
        files.erase(r.name);
    }
    for (const std::string& f : files)
        out.push_back("configuration without a record: " + f);
    return out;
}

const TargetRecord* RecordOf(const TgtState& state, const std::string& target) {
    for (const TargetRecord& r : state.records)
        if (r.name == target)
            return &r;
    return nullptr;
}

std::set<std::string> RecordNames(const TgtState& state) {
    std::set<std::string> names;
    for (const TargetRecord& r : state.records)
        names.insert(r.name);
    return names;
}

std::string SnapshotOf(const LunRecord& lun) {
    return std::filesystem::path(lun.path).filename().string();
}

class CrashTest : public TgtdTest {
protected:
    // The mount host's view, through libiscsi.
    std::set<std::string> listedFor(const std::string& initiator) {
        const ksso::os::RunResult r =
            RunTool({"iscsi-ls", "-i", initiator, "-s", "iscsi://" + tgtd_->portal()});
        std::set<std::string> targets;
        std::istringstream in(r.out);
        for (std::string word; in >> word;)
            if (word.rfind("Target:", 0) == 0)
                targets.insert(word.substr(7));
        return targets;
    }
    bool reads(const std::string& initiator, const std::string& target, int lun) {
        return RunTool({"iscsi-readcapacity16", "-i", initiator,
                        "iscsi://" + tgtd_->portal() + "/" + target + "/" + std::to_string(lun)})
            .ok();
    }

    // The service client's backend, as the configuration sets it up. (This
    // executable's KsScsiSrvClient is the recording fake: the plug-in carries
    // the real one.)
    std::unique_ptr<TgtBackend> backend() {
        return std::make_unique<TgtBackend>(ksso::scsitarget::LoadSettings());
    }
    // What every plug-in call does first, here on its own.
    void startService() {
        try {
            backend()->startService();
        } catch (const Failure& f) {
            ADD_FAILURE() << "the service start failed: " << f.what();
        }
    }

    // Every mapped record of the request is served to A alone, as recorded.
    void expectServedToAOnly(const Request& r) {
        EXPECT_THAT(disagreements(), IsEmpty());
        for (const auto& rec : r.records) {
            SCOPED_TRACE(rec->uuid);
            EXPECT_EQ(rec->status, KSSO::SnapMapped);
            const std::string& target = rec->metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN);
            const std::vector<std::string> f = Fields(rec->metadata.at(KSSO::SM_MDT_SCSI_LUN_PROP));
            ASSERT_EQ(f.size(), 3u);
            EXPECT_EQ(f[2], kIqnA);
            EXPECT_TRUE(reads(kIqnA, target, std::stoi(f[0])));
            EXPECT_FALSE(reads(kIqnB, target, std::stoi(f[0])));
        }
    }

    void expectUnmapped(Request& r, LoadedPlugin& plugin) {
        EXPECT_EQ(r.unmap(plugin), 0);
        for (const auto& rec : r.records)
            EXPECT_EQ(rec->status, KSSO::SnapUnmapped)
                << rec->uuid << testing::PrintToString(r.records[0]->logTexts());
    }

    void expectNothingLeft() {
        const TgtState state = ReadTgtState(*tgtd_, state_);
        EXPECT_THAT(state.shown, IsEmpty());
        EXPECT_THAT(state.records, IsEmpty());
        EXPECT_THAT(state.problems, IsEmpty());
        EXPECT_THAT(ConfDisagreements(state_, state), IsEmpty());
        EXPECT_THAT(TempFiles(state_), IsEmpty());
    }
};

// A request of the records' snapshots that unmaps what the records say.
std::unique_ptr<Request> UnmapOf(const std::vector<std::string>& uuids,
                                 const std::vector<std::string>& targets,
                                 const std::vector<std::string>& lunProps) {
    auto r = std::make_unique<Request>(uuids);
    for (size_t i = 0; i < uuids.size(); ++i) {
        r->records[i]->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = targets[i];
        r->records[i]->metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = lunProps[i];
    }
    return r;
}

// ---- kill -9 at every tgtadm run ----

enum class Swept { MapOne, MapTwo, UnmapOne };

struct SweepCase {
    std::string name;
    Swept request;
    KillMoment moment;
};
void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashSweepTest : public CrashTest, public testing::WithParamInterface<SweepCase> {
protected:
    // One kill point of a map; false when the map ran to its end unkilled.
    bool killMapAt(int n, const std::vector<std::string>& uuids, LoadedPlugin& plugin) {
        killing_->arm(n, GetParam().moment);
        writeConfig(killing_->path());
        DriverRun run = Drive("map", uuids);
        killing_->reapKiller();
        writeConfig(PrivateTgtd::Tgtadm());
        if (!run.killed) {
            EXPECT_EQ(run.result, 0) << run.output;
            std::vector<std::string> targets, props;
            for (const std::string& uuid : uuids) {
                targets.push_back(run.records[uuid].target);
                props.push_back(run.records[uuid].lunProps);
            }
            expectUnmapped(*UnmapOf(uuids, targets, props), plugin);
            expectNothingLeft();
            return false;
        }

        // The call never answered: the grants of its maps stay its own until
        // its requests end, and are withdrawn, those of the snapshots before
        // the last one tried as well.
        const std::vector<std::string> tried = killing_->targetsCreated();
        const std::set<std::string> answered;
        startService();
        const TgtState state = ReadTgtState(*tgtd_, state_);
        EXPECT_THAT(Disagreements(state), IsEmpty());
        EXPECT_THAT(ConfDisagreements(state_, state), IsEmpty());
        EXPECT_THAT(TempFiles(state_), IsEmpty());
        EXPECT_EQ(RecordNames(state), answered);
        EXPECT_EQ(listedFor(kIqnA), answered);
        if (!tried.empty()) {
            EXPECT_FALSE(reads(kIqnA, tried.back(), 1)) << tried.back();
        }

        // The same snapshots map again, for A alone.
        Request again(uuids);
        EXPECT_EQ(again.map(plugin), 0) << testing::PrintToString(again.records[0]->logTexts());
        expectServedToAOnly(again);
        expectUnmapped(again, plugin);

        // Grants that answered before the kill are the host's to take back.
        std::vector<std::string> leftUuids, leftTargets, leftProps;
        for (const std::string& target : answered) {
            const TargetRecord* r = RecordOf(state, target);
            if (r == nullptr || r->luns.empty())
                continue;
            leftUuids.push_back(SnapshotOf(r->luns[0]));
            leftTargets.push_back(target);
            leftProps.push_back(std::to_string(r->luns[0].number) + "|" + r->luns[0].serial + "|" +
                                kIqnA);
        }
        if (!leftUuids.empty())
            expectUnmapped(*UnmapOf(leftUuids, leftTargets, leftProps), plugin);
        expectNothingLeft();
        return true;
    }

    // One kill point of an unmap of a mapped snapshot.
    bool killUnmapAt(int n, const std::vector<std::string>& uuids, LoadedPlugin& plugin) {
        Request mapped(uuids);
        EXPECT_EQ(mapped.map(plugin), 0) << testing::PrintToString(mapped.records[0]->logTexts());
        const std::string target = mapped.records[0]->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN];
        const std::string props = mapped.records[0]->metadata[KSSO::SM_MDT_SCSI_LUN_PROP];
        const std::vector<std::string> f = Fields(props);
        if (f.size() != 3u) {
            ADD_FAILURE() << "the map recorded no LUN: " << props;
            return false;
        }
        const int lun = std::stoi(f[0]);

        killing_->arm(n, GetParam().moment);
        writeConfig(killing_->path());
        DriverRun run = Drive("unmap", {uuids[0] + "=" + target + "=" + props});
        killing_->reapKiller();
        writeConfig(PrivateTgtd::Tgtadm());
        if (!run.killed) {
            EXPECT_EQ(run.result, 0) << run.output;
            EXPECT_EQ(run.records[uuids[0]].status, KSSO::SnapUnmapped) << run.output;
            expectNothingLeft();
            return false;
        }

        // A reads as long as, and only as long as, its grant is recorded.
        startService();
        const TgtState state = ReadTgtState(*tgtd_, state_);
        EXPECT_THAT(Disagreements(state), IsEmpty());
        EXPECT_THAT(ConfDisagreements(state_, state), IsEmpty());
        EXPECT_THAT(TempFiles(state_), IsEmpty());
        const TargetRecord* r = RecordOf(state, target);
        const bool granted =
            r != nullptr && r->lun(lun) != nullptr && r->lun(lun)->grantedTo(kIqnA);
        EXPECT_EQ(reads(kIqnA, target, lun), granted);
        EXPECT_EQ(listedFor(kIqnA).count(target), granted ? 1u : 0u);
        EXPECT_FALSE(reads(kIqnB, target, lun));

        // The unmap again finishes it.
        expectUnmapped(mapped, plugin);
        expectNothingLeft();
        return true;
    }

    ReapOrphans reaper_;
    std::unique_ptr<KillingTgtadm> killing_;
};

TEST_P(CrashSweepTest, TheNextRequestLeavesOnlyAnsweredGrantsAndTgtAgreesWithTheRecords) {
    const SweepCase& c = GetParam();
    LoadedPlugin plugin(KSSO_PLUGIN_PATH);
    ASSERT_TRUE(plugin.loaded()) << plugin.error();
    killing_ = std::make_unique<KillingTgtadm>(dir_.path(), PrivateTgtd::Tgtadm());
    const std::vector<std::string> uuids = devSnaps("dddddddd", c.request == Swept::MapTwo ? 2 : 1);

    const auto start = std::chrono::steady_clock::now();
    int killPoints = 0;
    for (int n = 1;; ++n) {
        ASSERT_LE(n, kMaxKillPoints) << "the host process is still killed at tgtadm run " << n;
        SCOPED_TRACE(c.name + ": SIGKILL " + Name(c.moment) + " tgtadm run " + std::to_string(n));
        const bool killed = c.request == Swept::UnmapOne ? killUnmapAt(n, uuids, plugin)
                                                         : killMapAt(n, uuids, plugin);
        if (HasFailure() || !killed)
            break;
        killPoints = n;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    RecordProperty("kill_points", killPoints);
    RecordProperty("milliseconds", static_cast<int>(ms));
    std::printf("%s: %d kill points in %lld ms\n", c.name.c_str(), killPoints,
                static_cast<long long>(ms));
    EXPECT_GT(killPoints, 0);
}

INSTANTIATE_TEST_SUITE_P(
    HostProcess, CrashSweepTest,
    testing::Values(
        SweepCase{"MapOneDevSnapKilledBeforeTgtadm", Swept::MapOne, KillMoment::BeforeTgtadm},
        SweepCase{"MapOneDevSnapKilledAfterTgtadm", Swept::MapOne, KillMoment::AfterTgtadm},
        SweepCase{"MapTwoDevSnapsKilledBeforeTgtadm", Swept::MapTwo, KillMoment::BeforeTgtadm},
        SweepCase{"MapTwoDevSnapsKilledAfterTgtadm", Swept::MapTwo, KillMoment::AfterTgtadm},
        SweepCase{"UnmapDevSnapKilledBeforeTgtadm", Swept::UnmapOne, KillMoment::BeforeTgtadm},
        SweepCase{"UnmapDevSnapKilledAfterTgtadm", Swept::UnmapOne, KillMoment::AfterTgtadm}),
    [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

// ---- a full disk under the state directory ----

class FullDiskTest : public CrashTest {
protected:
    void SetUp() override {
        CrashTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        disk_ = dir_.path() + "/disk";
        std::filesystem::create_directories(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a 256 KiB tmpfs at " << disk_ << ": "
                         << std::strerror(errno) << " (needs root or CAP_SYS_ADMIN)";
        mounted_ = true;
        state_ = disk_;
        writeConfig(PrivateTgtd::Tgtadm());
    }
    void TearDown() override {
        CrashTest::TearDown();
        if (mounted_ && ::umount2(disk_.c_str(), 0) != 0)
            ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // Writes a file until the disk is full; false if it never fills.
    bool fill() {
        std::FILE* f = std::fopen(filler().c_str(), "w");
        if (f == nullptr)
            return false;
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::vector<char> page(4096, 'x');
        bool full = false;
        for (int i = 0; i < 1024 && !full; ++i)
            full = std::fwrite(page.data(), 1, page.size(), f) != page.size() && errno == ENOSPC;
        std::fclose(f);
        return full;
    }
    std::string filler() const { return disk_ + "/filler"; }

    std::string disk_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, AFailedRecordWriteLeavesTgtAsTheRecordSaysAndARevocationIsNeverHalfDone) {
    LoadedPlugin plugin(KSSO_PLUGIN_PATH);
    ASSERT_TRUE(plugin.loaded()) << plugin.error();
    const std::vector<std::string> uuids = devSnaps("eeeeeeee", 2);
    Request a({uuids[0]});
    ASSERT_EQ(a.map(plugin), 0) << testing::PrintToString(a.records[0]->logTexts());
    const std::string target = a.records[0]->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN];
    const int lun = std::stoi(Fields(a.records[0]->metadata[KSSO::SM_MDT_SCSI_LUN_PROP])[0]);
    ASSERT_TRUE(reads(kIqnA, target, lun));

    const std::string empty = "iqn.2026-12.com.example.scsiserver:full.disk.empty";
    const std::string fresh = "iqn.2026-12.com.example.scsiserver:full.disk.fresh";
    {
        // A client still setting up a target of its own, which stays empty.
        std::unique_ptr<TgtBackend> client = backend();
        ASSERT_NO_THROW(client->addTarget(empty, ""));
        // Committed: its next record write needs a new file. (A record
        // rewritten in place needs no room, and may go on.)
        ASSERT_NO_THROW(client->finish());
        ASSERT_TRUE(fill());

        // Nothing is made in tgt that its record does not hold first.
        EXPECT_THAT([&] { client->addTarget(fresh, ""); },
                    testing::ThrowsMessage<Failure>(HasSubstr("No space left on device")));
        std::string serial;
        int number = -1;
        EXPECT_THAT(
            [&] {
                client->createLun(empty, KsScsiServer::BStorDevSnap,
                                  " -h storage-a -ti " + empty + " -ssid " + uuids[1] + " -sp KsPM",
                                  serial, number);
            },
            testing::ThrowsMessage<Failure>(HasSubstr("No space left on device")));
        TgtState state = ReadTgtState(*tgtd_, state_);
        EXPECT_EQ(FindTarget(state.shown, fresh), nullptr);
        EXPECT_EQ(RecordOf(state, fresh), nullptr);
        ASSERT_NE(FindTarget(state.shown, empty), nullptr);
        EXPECT_THAT(FindTarget(state.shown, empty)->dataLuns(), IsEmpty());

        // The revocation is refused as a whole: A keeps reading, the grant stays recorded.
        EXPECT_EQ(a.unmap(plugin), 0);
        EXPECT_EQ(a.records[0]->status, KSSO::SnapUnmapRequested);
        const std::vector<std::string> logs = a.records[0]->logTexts();
        EXPECT_THAT(logs,
                    testing::Contains(testing::AllOf(HasSubstr("Failed to unmap host for Lun Num["),
                                                     HasSubstr("No space left on device"))));
        // The refusal also says that the grant stands and what to do.
        EXPECT_THAT(logs,
                    testing::Contains(HasSubstr("was not revoked; make room for the record")));
        EXPECT_TRUE(reads(kIqnA, target, lun));
        state = ReadTgtState(*tgtd_, state_);
        EXPECT_THAT(Disagreements(state), IsEmpty());
        EXPECT_THAT(ConfDisagreements(state_, state), IsEmpty());
        const TargetRecord* r = RecordOf(state, target);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->lun(lun), nullptr);
        EXPECT_TRUE(r->lun(lun)->grantedTo(kIqnA));
    }

    // tgtd forgets everything; with room again, the service start brings back
    // the grant that was never revoked, and drops the empty target whose
    // client has gone.
    std::string error;
    ASSERT_TRUE(tgtd_->restart(error)) << error;
    EXPECT_THAT(ReadTgtState(*tgtd_, state_).shown, IsEmpty());
    ASSERT_EQ(::unlink(filler().c_str()), 0);
    startService();
    const TgtState restored = ReadTgtState(*tgtd_, state_);
    EXPECT_THAT(Disagreements(restored), IsEmpty());
    EXPECT_THAT(ConfDisagreements(state_, restored), IsEmpty());
    EXPECT_EQ(RecordNames(restored), std::set<std::string>{target});
    EXPECT_TRUE(reads(kIqnA, target, lun));
    EXPECT_FALSE(reads(kIqnB, target, lun));

    expectUnmapped(a, plugin);
    expectNothingLeft();
}

}  // namespace
