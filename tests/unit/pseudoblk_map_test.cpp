// Pseudo-block snapshots: a new target named from the snapshot UUID, a GPT LUN
// backed by the device path, the grant and the metadata.
#include <gmock/gmock.h>

#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"
#include "map_test_support.h"

using namespace fakes;
using namespace maptest;
using testing::EndsWith;

namespace {

// Runs mapLUNs against the fake service and compares the service calls, the record writes and the
// messages with texts rebuilt from what was sent. A target's name differs from call to call, so
// the tests read it back through TargetsAdded() and build the expected LUN properties, grant and
// metadata around it. connect() has to come first: it yields the mapper that is then handed
// snaps() and count(). The fault table at the end breaks one step at a time and lists what must
// already have happened by then.
const char* const kFn = "KSSnapSCSIServerPseudoBlkSnapMapper::mapLUNs";

// The expected backing-store text, compared as one string, so the leading blank and the order of
// the options count. For device "/dev/snap0" and UUID "uuid-0" it ends in " -path /dev/snap0 -sp
// KsPM -devuuid uuid-0 -dtype gpt".
std::string Props(const std::string& target, const std::string& device, const std::string& uuid) {
    return " -h " + std::string(kHost) + " -ti " + target + " -path " + device +
           " -sp KsPM -devuuid " + uuid + " -dtype gpt";
}

using PseudoBlkMapTest = MapperTest<KSSnapSCSIServerPseudoBlkSnapMapper>;

// Follows two records through the full sequence. Record 1, for example, has device /dev/snap1 and
// UUID uuid-1, gets LUN 2 with serial SN2, and stores "2|SN2|" plus the client IQN.
TEST_F(PseudoBlkMapTest, MapsEachRecordIntoANewTargetNamedFromItsUUID) {
    auto& m = connect(2);
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);

    const std::vector<std::string> targets = TargetsAdded();
    // An ASSERT, because the loop below indexes targets by record.
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    // The first record is finished, grant included, before the second one gets its target.
    EXPECT_EQ(Service().ops(), (std::vector<std::string>{"AddTarget", "CreateLun", "MapHost",
                                                         "AddTarget", "CreateLun", "MapHost"}));
    ExpectStandardHeaders();

    std::vector<std::string> steps;
    // The client IQN is looked up once per request, so its message stands before the loop and is
    // not repeated for the second record.
    std::vector<LogLine> logs = {{0, kFn, std::string("Client IQN[") + kClientIQN + "]"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        const std::string lun = std::to_string(i + 1);
        const std::string& t = targets[static_cast<size_t>(i)];
        const std::string props = Props(t, "/dev/snap" + n, "uuid-" + n);
        const std::string lunProp = lun + "|SN" + lun + "|" + kClientIQN;
        EXPECT_TRUE(StartsWith(t, ScsiServerTargetIqnBase)) << t;
        EXPECT_THAT(t, EndsWith(".uuid-" + n));

        const ServiceCall add = Service().callsOf("AddTarget")[static_cast<size_t>(i)];
        EXPECT_EQ(add.alias, "");
        const ServiceCall create = Service().callsOf("CreateLun")[static_cast<size_t>(i)];
        EXPECT_EQ(create.targetIqn, t);
        EXPECT_EQ(create.bstorType, 4);
        EXPECT_EQ(create.props, props);
        // The request presets neither serial nor number, yet the grant below uses LUN i + 1: the
        // mapper must take both from the service's answer.
        EXPECT_EQ(create.presetSerial, "");
        EXPECT_EQ(create.presetLunNum, -1);
        const ServiceCall grant = Service().callsOf("MapHost")[static_cast<size_t>(i)];
        EXPECT_EQ(grant.lunNum, i + 1);
        EXPECT_EQ(grant.targetIqn, t);
        EXPECT_EQ(grant.initiatorIqn, kClientIQN);

        // The target name (115) is stored before the LUN details (114). The name therefore stays
        // on the record even when a later step fails, which the fault table relies on.
        EXPECT_EQ(rec(i).metadataWrites,
                  (std::vector<std::pair<int, std::string>>{{115, t}, {114, lunProp}}));
        EXPECT_EQ(rec(i).statusWrites, std::vector<int>{9});
        EXPECT_EQ(rec(i).uuidLengths, std::vector<int>{1023});
        EXPECT_EQ(rec(i).mappedDeviceLengths, std::vector<int>{1023});

        const std::string s = "snap" + n + ".";
        // The order matters here: the UUID is needed to name the target, the LUN number to grant
        // access, and the status is written last, after both metadata entries are in place.
        steps.insert(steps.end(), {s + "getSnapUUID", "svc.AddTarget(" + t + ")",
                                   s + "setMetadata(115," + t + ")", s + "getMappedSnapDevice",
                                   "svc.CreateLun(" + t + ",4," + props + ")",
                                   "svc.MapHost(" + t + "," + lun + "," + kClientIQN + ")",
                                   s + "setMetadata(114," + lunProp + ")", s + "setSnapStatus(9)"});
        logs.insert(logs.end(), {{0, kFn, "SCSI target[" + t + "]"},
                                 {0, kFn, "sBstorProps[" + props + "]"},
                                 {0, kFn, "LUN Serial Num[SN" + lun + "], LUN Num[" + lun + "]"}});
    }
    EXPECT_EQ(
        Steps({"svc.", ".setMetadata", ".setSnapStatus", ".getSnapUUID", ".getMappedSnapDevice"}),
        steps);
    EXPECT_EQ(LogsOf(rec(0), kFn), logs);
    // Messages about the second record also go through the first one, so the second record's own
    // log stays empty.
    EXPECT_TRUE(rec(1).logs.empty());
}

// A repeated map does not look for the earlier target. The second round gets LUN 2 on a new
// target, and the metadata then names just that one; the first target is no longer recorded.
TEST_F(PseudoBlkMapTest, MappingTheSameSnapshotAgainMakesASecondTargetAndOverwritesTheMetadata) {
    auto& m = connect(1);
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);

    const std::vector<std::string> targets = TargetsAdded();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    EXPECT_EQ(Service().callsOf("CreateLun").size(), 2u);
    EXPECT_EQ(rec(0).metadata[115], targets[1]);
    EXPECT_EQ(rec(0).metadata[114], std::string("2|SN2|") + kClientIQN);
}

// The hooks hand back text without a terminating zero. The properties must then hold 1024
// characters of each text and nothing from beyond the buffers.
TEST_F(PseudoBlkMapTest, UnterminatedHostTextsAreReadWithinTheirBuffers) {
    auto& m = connect(1);
    rec(0).getSnapUUIDHook = UnterminatedText('u');
    rec(0).getMappedSnapDeviceHook = UnterminatedText('d');
    ASSERT_EQ(m.mapLUNs(snaps(), count()), 0);

    const std::vector<ServiceCall> created = Service().callsOf("CreateLun");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].props,
              Props(created[0].targetIqn, std::string(1024, 'd'), std::string(1024, 'u')));
}

// The client IQN is checked before the records are worked on: with it missing the result is 1, no
// UUID is read and no status changes.
TEST_F(PseudoBlkMapTest, WithoutAClientIQNNothingIsTouched) {
    auto& m = connect(2);
    removeClientIQN();
    EXPECT_EQ(m.mapLUNs(snaps(), count()), 1);

    EXPECT_EQ(LogsOf(rec(0), kFn),
              (std::vector<LogLine>{{2, kFn, "Failed to find ClientIQN for map operation."}}));
    EXPECT_TRUE(Service().calls.empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(rec(i).uuidLengths.empty());
        EXPECT_TRUE(rec(i).metadataWrites.empty());
        EXPECT_TRUE(rec(i).statusWrites.empty());
    }
}

// Runs once per MapFault below. An entry gives the test's suffix, the fault, the service calls
// expected for the failing record, the metadata keys it has been given by then, and the message as
// a function of its target name.
class PseudoBlkMapFaultTest : public PseudoBlkMapTest,
                              public testing::WithParamInterface<MapFault> {};

TEST_P(PseudoBlkMapFaultTest, StopsAtTheFailingRecord) {
    expectStopsAtTheFailingRecord(GetParam(), kFn);
}

// Joins a step's message to the service's error text: "Failed to add target." becomes "Failed to
// add target. Err[service refused]".
std::string Refused(const char* what) {
    return std::string(what) + " Err[service refused]";
}

// The index given to failCall counts from zero, so 1 refuses the second call of that name. The
// refused call itself is still listed among the expected calls.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, PseudoBlkMapFaultTest,
    testing::Values(MapFault{
                        "SnapUUID",
                        [](FakeSnapInfo& s) { s.uuidAnswer = 1; },
                        {},
                        {},
                        [](const std::string&) { return std::string("Failed to get Snap UUID."); }},
                    MapFault{"AddTarget",
                             [](FakeSnapInfo&) { Service().failCall("AddTarget", 1); },
                             {"AddTarget"},
                             {},
                             [](const std::string&) { return Refused("Failed to add target."); }},
                    MapFault{"MappedDevice",
                             [](FakeSnapInfo& s) { s.mappedDeviceAnswer = 1; },
                             {"AddTarget"},
                             {115},
                             [](const std::string&) {
                                 // The device path is read after the target was added and its name
                                 // stored, hence AddTarget and key 115 in this entry.
                                 return std::string("Failed to get mapped snap device.");
                             }},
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
                                 // LUN 2 is the second record's number, known because CreateLun
                                 // succeeded. Key 114 is absent since the LUN details are written
                                 // after the grant.
                                 return "Failed to map LUN to host, Lun Num[2], Target[" + t +
                                        "], Client IQN[" + kClientIQN + "]. Err[service refused]";
                             }}),
    FaultName);

}  // namespace
