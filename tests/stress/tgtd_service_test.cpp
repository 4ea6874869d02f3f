// The plug-in against a real tgtd of the test's own, on loopback: two host
// processes mapping and unmapping at once, and a tgtd that dies or hangs in
// the middle of a request of 20 snapshots and is then started again.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "TgtdWorld.h"
#include "os/ProcessRunner.h"

using namespace stress;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// What one host process printed for one record.
struct Mapped {
    int status = 0;
    std::string target;
    std::string lunProps;
};

struct DriverRun {
    int result = -1;
    std::map<std::string, Mapped> records;  // by UUID
    std::string output;
};

DriverRun ParseDriver(const ksso::os::RunResult& r) {
    DriverRun run;
    run.output = r.out + r.err + r.error;
    std::istringstream in(r.out);
    std::string word;
    while (in >> word) {
        if (word == "result") {
            in >> run.result;
        } else if (word == "record") {
            std::string uuid;
            Mapped m;
            in >> uuid >> m.status >> m.target >> m.lunProps;
            run.records[uuid] = m;
        }
    }
    return run;
}

// ---- two host processes at once ----

ksso::os::RunResult Drive(const std::string& mode, int mountHost,
                          const std::vector<std::string>& records) {
    std::vector<std::string> argv{KSSO_MAP_DRIVER, KSSO_PLUGIN_PATH, mode,
                                  std::to_string(mountHost)};
    argv.insert(argv.end(), records.begin(), records.end());
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(120000);
    return ksso::os::RunProcess(argv, options);
}

// Both processes run their request at the same time.
std::pair<DriverRun, DriverRun> DriveBoth(const std::string& mode,
                                          const std::vector<std::string>& a,
                                          const std::vector<std::string>& b) {
    ksso::os::RunResult ra, rb;
    std::thread other([&] { rb = Drive(mode, kMountB, b); });
    ra = Drive(mode, kMountA, a);
    other.join();
    return {ParseDriver(ra), ParseDriver(rb)};
}

TEST_F(TgtdTest, TwoProcessesMapAndUnmapAtOnceAndTgtAgreesWithTheRecords) {
    const std::vector<std::string> a = devSnaps("aaaaaaaa", 10);
    const std::vector<std::string> b = devSnaps("bbbbbbbb", 10);

    auto [mapA, mapB] = DriveBoth("map", a, b);
    ASSERT_EQ(mapA.result, 0) << mapA.output;
    ASSERT_EQ(mapB.result, 0) << mapB.output;
    EXPECT_THAT(disagreements(), IsEmpty());

    // Every snapshot has a target of its own, holding its file, granted to
    // its own process's mount host only; the metadata says so too.
    const TgtState state = ReadTgtState(*tgtd_, state_);
    EXPECT_EQ(state.shown.size(), 20u);
    std::vector<std::string> unmapA, unmapB;
    for (auto* run : {&mapA, &mapB}) {
        const bool isA = run == &mapA;
        for (const auto& [uuid, m] : run->records) {
            SCOPED_TRACE(uuid);
            EXPECT_EQ(m.status, KSSO::SnapMapped);
            const std::vector<std::string> f = Fields(m.lunProps);
            ASSERT_EQ(f.size(), 3u) << m.lunProps;
            EXPECT_EQ(f[2], isA ? kIqnA : kIqnB);
            const ksso::scsitarget::ShownTarget* t =
                ksso::scsitarget::FindTarget(state.shown, m.target);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->acl, std::vector<std::string>{f[2]});
            const ksso::scsitarget::ShownLun* lun = t->lun(std::stoi(f[0]));
            ASSERT_NE(lun, nullptr);
            EXPECT_EQ(lun->serial, f[1]);
            EXPECT_EQ(lun->path, dir_.path() + "/devsnaps/" + uuid);
            (isA ? unmapA : unmapB).push_back(uuid + "=" + m.target + "=" + m.lunProps);
        }
    }

    auto [offA, offB] = DriveBoth("unmap", unmapA, unmapB);
    ASSERT_EQ(offA.result, 0) << offA.output;
    ASSERT_EQ(offB.result, 0) << offB.output;
    for (auto* run : {&offA, &offB}) {
        for (const auto& [uuid, m] : run->records)
            EXPECT_EQ(m.status, KSSO::SnapUnmapped) << uuid;
    }
    const TgtState after = ReadTgtState(*tgtd_, state_);
    EXPECT_THAT(after.shown, IsEmpty());
    EXPECT_THAT(after.records, IsEmpty());
    EXPECT_THAT(after.problems, IsEmpty());
}

// ---- tgtd failing in the middle of a request ----

struct TgtdFault {
    std::string name;
    std::string pattern;  // the tgtadm request it fails at, the sixth time it is made
    bool hang;            // stopped (hung) instead of killed
    std::string message;  // what the map logs for the sixth snapshot
    bool targetRecorded;  // the sixth snapshot's target IQN is in its metadata
};
void PrintTo(const TgtdFault& f, std::ostream* os) {
    *os << f.name;
}

// tgtadm behind a wrapper that, at the chosen request, kills or stops tgtd
// and waits until its main thread is dead or stopped before the request is
// sent: tgt sees the request die with it (its last threads may still take
// the connection and reset it) or never answer.
std::string Wrapper(const std::string& dir, const TgtdFault& f, pid_t tgtd) {
    const std::string count = dir + "/count";
    WriteFile(count, "0\n");
    const std::string signal = f.hang ? "STOP" : "KILL";
    const std::string awaited = f.hang ? "T" : "Z";
    const std::string path = dir + "/tgtadm-wrapper";
    WriteFile(path,
              "#!/bin/sh\n"
              "case \"$*\" in *'" +
                  f.pattern +
                  "'*)\n"
                  "  n=$(($(cat " +
                  count + ") + 1)); echo $n > " + count +
                  "\n"
                  "  if [ $n -eq 6 ]; then\n"
                  "    kill -" +
                  signal + " " + std::to_string(tgtd) +
                  "\n"
                  "    i=0; while [ $i -lt 2000 ]; do\n"
                  "      s=$(cut -d' ' -f3 /proc/" +
                  std::to_string(tgtd) +
                  "/stat 2>/dev/null)\n"
                  "      [ \"$s\" = " +
                  awaited +
                  " ] || [ -z \"$s\" ] && break; i=$((i + 1))\n"
                  "    done\n"
                  "  fi ;;\n"
                  "esac\n"
                  "exec " +
                  PrivateTgtd::Tgtadm() + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

class TgtdFailureTest : public TgtdTest, public testing::WithParamInterface<TgtdFault> {};

TEST_P(TgtdFailureTest, TheRequestEndsInTimeAndARestartedTgtdServesTheRecordedGrants) {
    const TgtdFault& f = GetParam();
    const std::vector<std::string> uuids = devSnaps("cccccccc", 20);
    writeConfig(Wrapper(dir_.path(), f, tgtd_->pid()));
    LoadedPlugin plugin(KSSO_PLUGIN_PATH);
    ASSERT_TRUE(plugin.loaded()) << plugin.error();

    Request first(uuids);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first.map(plugin), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // A dead tgtd refuses at once; a hung one holds one tgtadm run until its limit.
    if (f.hang) {
        EXPECT_GE(took, kTgtadmLimitMs);
        EXPECT_LT(took, 2 * kTgtadmLimitMs + 3000);
    } else {
        EXPECT_LT(took, kTgtadmLimitMs);
    }
    const std::vector<std::string> logs = first.records[0]->logTexts();
    EXPECT_THAT(logs, Contains(HasSubstr(f.message))) << testing::PrintToString(logs);
    EXPECT_THAT(logs, Contains("Failed to map LUNs."));
    for (size_t i = 0; i < uuids.size(); ++i) {
        const fakes::FakeSnapInfo& r = *first.records[i];
        EXPECT_EQ(r.status, i < 5 ? KSSO::SnapMapped : KSSO::SnapMapRequested) << i;
        const size_t keys = i < 5 ? 2 : (i == 5 && f.targetRecorded ? 1 : 0);
        EXPECT_EQ(r.metadataWrites.size(), keys) << i;
    }

    // An administrator starts tgtd again; it has forgotten every target.
    std::string error;
    ASSERT_TRUE(tgtd_->restart(error)) << error;
    writeConfig(PrivateTgtd::Tgtadm());
    EXPECT_THAT(ReadTgtState(*tgtd_, state_).shown, IsEmpty());

    // The next map restores what the records hold and maps the rest.
    Request rest({uuids.begin() + 5, uuids.end()});
    ASSERT_EQ(rest.map(plugin), 0) << testing::PrintToString(rest.records[0]->logTexts());
    EXPECT_THAT(disagreements(), IsEmpty());

    // The five mapped before the failure kept their grants: the records and
    // tgt hold what their metadata says, and their initiator sees them.
    const TgtState state = ReadTgtState(*tgtd_, state_);
    std::vector<std::string> granted;
    for (size_t i = 0; i < uuids.size(); ++i) {
        const fakes::FakeSnapInfo& r = i < 5 ? *first.records[i] : *rest.records[i - 5];
        const std::string& target = r.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN);
        const std::vector<std::string> props = Fields(r.metadata.at(KSSO::SM_MDT_SCSI_LUN_PROP));
        ASSERT_EQ(props.size(), 3u);
        const ksso::scsitarget::ShownTarget* t = ksso::scsitarget::FindTarget(state.shown, target);
        ASSERT_NE(t, nullptr) << i;
        const ksso::scsitarget::ShownLun* lun = t->lun(std::stoi(props[0]));
        ASSERT_NE(lun, nullptr) << i;
        EXPECT_EQ(lun->serial, props[1]) << i;
        EXPECT_EQ(t->acl, std::vector<std::string>{kIqnA}) << i;
        granted.push_back(target);
    }
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(30000);
    ksso::os::RunResult ls = ksso::os::RunProcess(
        {"iscsi-ls", "-i", kIqnA, "-s", "iscsi://" + tgtd_->portal()}, options);
    ASSERT_TRUE(ls.ok()) << ls.out << ls.err << ls.error;
    for (const std::string& target : granted)
        EXPECT_THAT(ls.out, HasSubstr(target));
}

INSTANTIATE_TEST_SUITE_P(
    SixthSnapshot, TgtdFailureTest,
    testing::Values(TgtdFault{"KilledAtItsTarget", "--op new --mode target", false,
                              "Failed to add target. Err[", false},
                    TgtdFault{"KilledAtItsLun", "--op new --mode logicalunit", false,
                              "Failed to create LUN. Err[", true},
                    TgtdFault{"KilledAtItsGrant", "--op bind --mode target", false,
                              "Failed to map LUN to host, Lun Num[1], Target[", true},
                    TgtdFault{"HungAtItsLun", "--op new --mode logicalunit", true,
                              "Failed to create LUN. Err[", true}),
    [](const testing::TestParamInfo<TgtdFault>& info) { return info.param.name; });

}  // namespace
