// Developer snapshots: a new target per snapshot, a LUN described by the
// snapshot UUID, the MBR switch read once per call, the grant and the metadata.
#include <gmock/gmock.h>

#include <algorithm>

#include "KSSnapSCSIServerLUNMapper.h"
#include "map_test_support.h"

using namespace fakes;
using namespace maptest;

namespace {

// LogsOf uses this name to pick out the mapper's own lines, so lines logged by other functions do
// not disturb the comparisons.
const char* const kFn = "KSSnapSCSIServerNativeSnapMapper::mapLUNs";
const char* const kMBRMessage = "Found reg key [nSCSIServerDevSnapUseMBR], disk type will be MBR";
const char* const kMBRRead = "getNumber(StorageCore,nSCSIServerDevSnapUseMBR)";

// The property string is compared whole, so the leading blank and the order of the options count.
// For the first record it ends in "-ssid uuid-0 -sp KsPM".
std::string Props(const std::string& target, const std::string& uuid) {
    return " -h " + std::string(kHost) + " -ti " + target + " -ssid " + uuid + " -sp KsPM";
}

// Counts reads over the whole test; the expected number is one per mapLUNs call, however many
// records it maps.
long MBRReads() {
    return std::count(Config().calls.begin(), Config().calls.end(), kMBRRead);
}

// A test that does not call this leaves the value missing, which is the MBRCase row "Missing".
void SetMBR(unsigned long long value) {
    Config().numbers[{"StorageCore", "nSCSIServerDevSnapUseMBR"}] = value;
}

using DevSnapMapTest = MapperTest<KSSnapSCSIServerNativeSnapMapper>;

// Follows two records through the mapper. For the first, the fake service answers LUN 1 with
// serial SN1, so the grant must name LUN 1 and the metadata must read "1|SN1|" followed by the
// client IQN; the second gets 2 and SN2.
TEST_F(DevSnapMapTest, MapsEachRecordIntoANewTargetDescribedByItsUUID) {
    auto& m = connect(2);
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);

    const std::vector<std::string> targets = TargetsAdded();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    // A record is finished, grant included, before the next one's target is added.
    EXPECT_EQ(Service().ops(), (std::vector<std::string>{"AddTarget", "CreateLun", "MapHost",
                                                         "AddTarget", "CreateLun", "MapHost"}));
    ExpectStandardHeaders();
    EXPECT_EQ(MBRReads(), 1);
    EXPECT_EQ(Config().platformInfosCreated, Config().platformInfosDestroyed);

    std::vector<std::string> steps;
    // The client is resolved once for the whole call, so this line is expected once, ahead of the
    // lines for the records.
    std::vector<LogLine> logs = {{0, kFn, std::string("Client IQN[") + kClientIQN + "]"}};
    const std::string base = ScsiServerTargetIqnBase;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        const std::string lun = std::to_string(i + 1);
        const std::string& t = targets[static_cast<size_t>(i)];
        const std::string props = Props(t, "uuid-" + n);
        const std::string lunProp = lun + "|SN" + lun + "|" + kClientIQN;
        EXPECT_TRUE(StartsWith(t, base)) << t;
        // The generated part is 36 characters long and free of hyphens. The search below starts
        // behind the base, so a hyphen in the base itself would not matter.
        EXPECT_EQ(t.size(), base.size() + 36) << t;
        EXPECT_EQ(t.find('-', base.size()), std::string::npos) << t;

        EXPECT_EQ(Service().callsOf("AddTarget")[static_cast<size_t>(i)].alias, "");
        const ServiceCall create = Service().callsOf("CreateLun")[static_cast<size_t>(i)];
        EXPECT_EQ(create.targetIqn, t);
        EXPECT_EQ(create.bstorType, 3);
        EXPECT_EQ(create.props, props);
        // Neither a serial nor a number is requested for a new LUN; the ones the service returns
        // must be carried into the grant and the metadata.
        EXPECT_EQ(create.presetSerial, "");
        EXPECT_EQ(create.presetLunNum, -1);
        const ServiceCall grant = Service().callsOf("MapHost")[static_cast<size_t>(i)];
        EXPECT_EQ(grant.lunNum, i + 1);
        EXPECT_EQ(grant.targetIqn, t);
        EXPECT_EQ(grant.initiatorIqn, kClientIQN);

        // Key 115 holds the target and 114 the LUN property. The order matters: 115 is written as
        // soon as the target exists, 114 only after the grant.
        EXPECT_EQ(rec(i).metadataWrites,
                  (std::vector<std::pair<int, std::string>>{{115, t}, {114, lunProp}}));
        EXPECT_EQ(rec(i).statusWrites, std::vector<int>{9});
        // One less than the 1024 characters that the unterminated UUID test below accepts at most.
        EXPECT_EQ(rec(i).uuidLengths, std::vector<int>{1023});

        // The target is recorded before the snapshot is even read.
        const std::string s = "snap" + n + ".";
        steps.insert(steps.end(), {"svc.AddTarget(" + t + ")", s + "setMetadata(115," + t + ")",
                                   s + "getSnapUUID", "svc.CreateLun(" + t + ",3," + props + ")",
                                   "svc.MapHost(" + t + "," + lun + "," + kClientIQN + ")",
                                   s + "setMetadata(114," + lunProp + ")", s + "setSnapStatus(9)"});
        logs.insert(logs.end(), {{0, kFn, "SCSI target[" + t + "]"},
                                 {0, kFn, "LUN Serial Num[SN" + lun + "], LUN Num[" + lun + "]"}});
    }
    // Service calls and record writes are compared as one sequence, which the separate lists above
    // cannot show; the status comes last, once the LUN property is stored.
    EXPECT_EQ(Steps({"svc.", ".setMetadata", ".setSnapStatus", ".getSnapUUID"}), steps);
    // Lines about both records go to the first record's log, and the second record's log stays
    // empty.
    EXPECT_EQ(LogsOf(rec(0), kFn), logs);
    EXPECT_TRUE(rec(1).logs.empty());
}

TEST_F(DevSnapMapTest, ANewLunZeroIsRecordedWithoutBlanks) {
    auto& m = connect(1);
    // Presets the service's next answer. Zero is a valid LUN number and must not be treated as
    // "none".
    Service().createdLuns.push_back({"S1", 0});
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);
    EXPECT_EQ(Service().callsOf("MapHost").at(0).lunNum, 0);
    EXPECT_EQ(rec(0).metadata[114], std::string("0|S1|") + kClientIQN);
}

// When present is false the value is not set at all, and its number is ignored.
struct MBRCase {
    std::string name;
    bool present;
    unsigned long long value;
    bool on;
};
void PrintTo(const MBRCase& c, std::ostream* os) {
    *os << c.name;
}

class DevSnapMBRTest : public DevSnapMapTest, public testing::WithParamInterface<MBRCase> {};

// The switch is compared with 1, not tested for being non-zero: the row with 2 must give the same
// properties as a missing value.
TEST_P(DevSnapMBRTest, OnlyTheValueOneAddsTheMBRDiskTypeToEveryLun) {
    const MBRCase& c = GetParam();
    auto& m = connect(2);
    if (c.present)
        SetMBR(c.value);
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);

    EXPECT_EQ(MBRReads(), 1);
    const std::vector<ServiceCall> created = Service().callsOf("CreateLun");
    ASSERT_EQ(created.size(), 2u);
    for (size_t i = 0; i < created.size(); ++i) {
        const std::string plain = Props(created[i].targetIqn, "uuid-" + std::to_string(i));
        // The option is appended at the end and must reach both LUNs, although the switch is read
        // only once.
        EXPECT_EQ(created[i].props, c.on ? plain + " -dtype mbr" : plain);
    }

    const std::vector<LogLine> logs = LogsOf(rec(0), kFn);
    const LogLine message{1, kFn, kMBRMessage};
    // Logged once per call, not once per LUN.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), message), c.on ? 1 : 0);
    if (c.on) {
        // Index 0 is the client IQN line, so the switch is read after the client is resolved.
        EXPECT_EQ(logs.at(1), message);
        // Logged before the first target is asked for.
        const auto& j = Journal();
        auto logged = std::find_if(j.begin(), j.end(), [](const std::string& e) {
            return e.find(kMBRMessage) != std::string::npos;
        });
        auto firstTarget = std::find_if(j.begin(), j.end(), [](const std::string& e) {
            return StartsWith(e, "svc.AddTarget(");
        });
        // A message missing from the journal would leave logged at the end and fail here. That a
        // target was added is already settled by the two LUNs checked above.
        EXPECT_LT(logged, firstTarget);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, DevSnapMBRTest,
                         testing::Values(MBRCase{"Missing", false, 0, false},
                                         MBRCase{"Zero", true, 0, false},
                                         MBRCase{"One", true, 1, true},
                                         MBRCase{"Two", true, 2, false}),
                         [](const testing::TestParamInfo<MBRCase>& i) { return i.param.name; });

// Even with a count of 0 the log lines go to the first record, so the array passed in must still
// have one.
TEST_F(DevSnapMapTest, ACountOfZeroStillResolvesTheClientAndReadsTheSwitch) {
    auto& m = connect(1);
    SetMBR(1);
    EXPECT_EQ(m.mapLUNs(snaps(), 0), 0);
    EXPECT_TRUE(Service().calls.empty());
    EXPECT_EQ(LogsOf(rec(0), kFn),
              (std::vector<LogLine>{{0, kFn, std::string("Client IQN[") + kClientIQN + "]"},
                                    {1, kFn, kMBRMessage}}));
}

// The hook leaves the text without a terminator, so the mapper must stop at 1024 characters by
// itself; one more or less would change the property string.
TEST_F(DevSnapMapTest, UnterminatedUUIDIsReadWithinItsBuffer) {
    auto& m = connect(1);
    rec(0).getSnapUUIDHook = UnterminatedText('u');
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);
    const std::vector<ServiceCall> created = Service().callsOf("CreateLun");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].props, Props(created[0].targetIqn, std::string(1024, 'u')));
}

// Resolving the client comes before everything else. The switch is set to 1 here, so reading it
// too early would show both in the count and as a second log line.
TEST_F(DevSnapMapTest, WithoutAClientIQNNothingIsTouchedAndTheSwitchIsNotRead) {
    auto& m = connect(2);
    removeClientIQN();
    SetMBR(1);
    EXPECT_EQ(m.mapLUNs(snaps(), count()), 1);

    EXPECT_EQ(LogsOf(rec(0), kFn),
              (std::vector<LogLine>{{2, kFn, "Failed to find ClientIQN for map operation."}}));
    EXPECT_EQ(MBRReads(), 0);
    EXPECT_TRUE(Service().calls.empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(rec(i).uuidLengths.empty());
        EXPECT_TRUE(rec(i).metadataWrites.empty());
        EXPECT_TRUE(rec(i).statusWrites.empty());
    }
}

class DevSnapMapFaultTest : public DevSnapMapTest, public testing::WithParamInterface<MapFault> {};

// The fault strikes the second record, as the LUN number 2 in the MapHost message shows, so the
// first one has already been mapped by then.
TEST_P(DevSnapMapFaultTest, StopsAtTheFailingRecord) {
    expectStopsAtTheFailingRecord(GetParam(), kFn);
}

// The service's own error text is appended to the message. The SnapUUID row does without it,
// because there the snapshot fails and not the service.
std::string Refused(const char* what) {
    return std::string(what) + " Err[service refused]";
}

// A row gives the fault, the service calls the failing record still makes, the metadata keys it
// still gets and the message. AddTarget leaves no key, since there is no target to record. The
// later faults leave 115, so the target stays known, but not 114, which needs a completed grant.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, DevSnapMapFaultTest,
    testing::Values(MapFault{"AddTarget",
                             [](FakeSnapInfo&) { Service().failCall("AddTarget", 1); },
                             {"AddTarget"},
                             {},
                             [](const std::string&) { return Refused("Failed to add target."); }},
                    MapFault{
                        "SnapUUID",
                        [](FakeSnapInfo& s) { s.uuidAnswer = 1; },
                        {"AddTarget"},
                        {115},
                        [](const std::string&) { return std::string("Failed to get Snap UUID."); }},
                    MapFault{"CreateLun",
                             [](FakeSnapInfo&) { Service().failCall("CreateLun", 1); },
                             {"AddTarget", "CreateLun"},
                             {115},
                             [](const std::string&) { return Refused("Failed to create LUN."); }},
                    MapFault{"MapHost",
                             [](FakeSnapInfo&) { Service().failCall("MapHost", 1); },
                             {"AddTarget", "CreateLun", "MapHost"},
                             {115},
                             [](const std::string& t) {
                                 // The target's name is generated during the run, so the message
                                 // is built from it afterwards.
                                 return "Failed to map LUN to host, Lun Num[2], Target[" + t +
                                        "], Client IQN[" + kClientIQN + "]. Err[service refused]";
                             }}),
    FaultName);

}  // namespace
