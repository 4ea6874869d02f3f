// The exported entry points: fixed answers, the roads of map and unmap, their
// statuses, messages and results, and the boundary that stops exceptions.
#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "KSSOSCSIServer.h"

using namespace fakes;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The entry points log under these names, which differ from the symbols ksso_mapSnaps and
// ksso_unmapSnaps that the tests call.
const char* const kMap = "ksso_mapSnaps_SCSIServer";
const char* const kUnmap = "ksso_unmapSnaps_SCSIServer";
const LogLine kMapReceived{1, kMap, "Received map request in KSSCSISrvEngine"};
const LogLine kUnmapReceived{3, kUnmap, "Received unmap request in KSSCSISrvEngine"};
const LogLine kNotInitialized{3, kMap, "Failed to initialize LUN mapper object."};

// Bit 5 of the volume flags and bit 37 of the action flags choose the road. The second needs a
// 64-bit constant, since a 32-bit int has no bit 37.
constexpr int kTargetSide = 1 << 5;
constexpr long long kRemap = 1LL << 37;

using Export = int (*)(KSSO::SnapInfo**, short, KSSO::KSOSUtil*);

// expected appears in journal in this order, other entries in between.
testing::AssertionResult InOrder(const std::vector<std::string>& expected) {
    // Index of the expected entry still being looked for. A journal entry can satisfy one expected
    // entry at most, so a step listed twice must also have happened twice.
    size_t next = 0;
    for (const std::string& entry : Journal()) {
        if (next < expected.size() && entry == expected[next])
            ++next;
    }
    if (next == expected.size())
        return testing::AssertionSuccess();
    // Reached only with next below the size, so expected[next] exists and names the first step
    // that was not found after the ones before it.
    auto failure = testing::AssertionFailure()
                   << "missing in order: " << expected[next] << "\njournal:";
    for (const std::string& entry : Journal())
        failure << "\n  " << entry;
    return failure;
}

// Holds the host object and the helpers that steer a request down one road. Tests with a table
// call fresh() first in each round and only then build the request and arrange the fakes.
class EntryPointsTest : public FakeWorldTest {
protected:
    std::unique_ptr<FakeOSUtil> os_ = std::make_unique<FakeOSUtil>();
    // The reference is good until the next fresh(), which destroys the object behind it.
    FakeOSUtil& os() { return *os_; }
    // A new host and fakes for the next case of a table.
    void fresh() {
        ResetAll();
        os_ = std::make_unique<FakeOSUtil>();
    }

    // The entry point's own lines, without those of the mapper below it.
    static std::vector<LogLine> entryLogs(const FakeSnapInfo& snap) {
        // The mapper logs to the same first record under its own class name, so the function name
        // is what tells the two sources apart.
        std::vector<LogLine> out;
        for (const LogLine& l : snap.logs) {
            if (l.function == kMap || l.function == kUnmap)
                out.push_back(l);
        }
        return out;
    }

    // Subclient 12 holds developer snapshots: its mapper has nothing to
    // discover or release and answers 0 there.
    static void devSnapRequest(Request& r) {
        // Set on the first record alone, which is the one the mapper factory asks for its
        // subclient. Tests that leave this out get a hardware mapper instead.
        r[0].values[KSSO::GET_VALUE_SUBCLINET_ID] = 12;
        Config().subclients[12] = {0, true};
    }
    // The mount host 31 has a developer-snapshot initiator configured.
    static void clientIQNKnown(Request& r) {
        // Without this initiator name a target-side map or unmap fails in the mapper, which other
        // tests use to provoke a failure.
        r[0].values[KSSO::GET_VALUE_MOUNT_HOST_ID] = 31;
        Config().clients[31].devsnapIQN = "iqn.2026-12.com.example:devsnap-host";
    }
    static void targetSide(Request& r) { r[0].values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide; }
    static void remap(Request& r) { r[0].values64[KSSO::GET_SNAP_ACTION_FLAGS] = kRemap; }

    // A count of -1 stands for all records of the request, so that 0 can still be passed on as a
    // real, empty count.
    int call(Export entry, Request& r, int count = -1) {
        testing::internal::CaptureStdout();  // "Service Started!!!"
        int result = entry(r.data(), static_cast<short>(count < 0 ? r.size() : count), &os());
        testing::internal::GetCapturedStdout();
        return result;
    }
    int map(Request& r, int count = -1) { return call(ksso_mapSnaps, r, count); }
    int unmap(Request& r, int count = -1) { return call(ksso_unmapSnaps, r, count); }

    // The first status a record receives shows which road was taken; later steps may overwrite it,
    // so the final status would not do. 0 means that no status was written.
    static std::vector<int> firstStatuses(Request& r) {
        std::vector<int> out;
        for (int i = 0; i < r.size(); ++i)
            out.push_back(r[i].statusWrites.empty() ? 0 : r[i].statusWrites.front());
        return out;
    }
};

// Both a null array and an array whose first record is null are refused, although the count claims
// one record. With no record there is nowhere to log, and the journal stays empty.
TEST_F(EntryPointsTest, NullRequestAnswersOneWithoutAnyHostCall) {
    for (Export entry : {ksso_mapSnaps, ksso_unmapSnaps}) {
        Request none(0);  // its array holds only the null end
        EXPECT_EQ(entry(none.data(), 1, &os()), 1);
        EXPECT_EQ(entry(nullptr, 1, &os()), 1);
    }
    EXPECT_THAT(Journal(), IsEmpty());
}

// Every road needs the host's OS-utility object: without one the call says
// why and answers 1 instead of crashing, and nothing below is asked.
TEST_F(EntryPointsTest, NullOSUtilAnswersOneAndSaysWhyOnEveryRoad) {
    const struct {
        const char* name;
        Export entry;
        void (*flags)(Request&);
        const char* function;
    } roads[] = {
        {"discovery", ksso_mapSnaps, [](Request&) {}, kMap},
        {"target-side map", ksso_mapSnaps, targetSide, kMap},
        {"remap", ksso_mapSnaps, remap, kMap},
        {"release", ksso_unmapSnaps, [](Request&) {}, kUnmap},
        {"target-side unmap", ksso_unmapSnaps, targetSide, kUnmap},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        fresh();
        Request r(2);
        road.flags(r);
        EXPECT_EQ(road.entry(r.data(), 2, nullptr), 1);
        // The first line is the received message, the second gives the reason. Both are on the
        // first record, the entry point's place for messages about the whole request.
        const std::vector<LogLine> logs = entryLogs(r[0]);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[1].level, 3);
        EXPECT_EQ(logs[1].function, road.function);
        EXPECT_THAT(logs[1].text, ::testing::HasSubstr("no OS utility object"));
        // The journal prefixes of the service, initiator, host and configuration fakes. None may
        // appear, so the check for the missing object comes before any of these layers is used.
        for (const char* below : {"svc.", "ini.", "os.", "cfg."})
            EXPECT_THAT(Journal(), Not(Contains(::testing::StartsWith(below))));
    }
}

// The second call passes a null array, a negative count and no host object, which shows that these
// answers do not depend on the arguments. The journal also proves that no record was queried.
TEST_F(EntryPointsTest, FixedExportsAnswerWithoutTouchingTheHost) {
    const struct {
        Export entry;
        int expected;
    } cases[] = {
        {ksso_prepareDevices, 0}, {ksso_unprepareDevices, 1}, {ksso_snapDevices, 0},
        {ksso_isMapped, 0},       {ksso_deleteSnaps, 0},      {ksso_revertSnaps, 0},
        {ksso_reconcileSnaps, 0},
    };
    Request r(2);
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry(r.data(), 2, &os()), c.expected);
        EXPECT_EQ(c.entry(nullptr, -1, nullptr), c.expected);
    }
    int context = 0;
    EXPECT_EQ(ksso_isSupported(&context, 7, -1, 1, 3), 1);
    EXPECT_EQ(ksso_isSupported(nullptr, 0, 0, 0, 0), 1);
    EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(EntryPointsTest, LoggerExistsFromLoadWithoutALogFile) {
    // Read without calling an entry point first: the logger is a global object that already exists
    // when the library code is loaded and outlives the test.
    EXPECT_GE(Logger().constructed, 1);
    EXPECT_EQ(Logger().destroyed, 0);
    EXPECT_FALSE(o_logger.hasLogFile());
}

TEST_F(EntryPointsTest, VersionIsWrittenOnlyThroughThreePointers) {
    short major = 9, minor = 9, patch = 9;
    ksso_version(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);

    // One missing pointer stops all three writes. With the second one null, for example, major and
    // patch must keep their 9 rather than receive half a version.
    for (int missing = 0; missing < 3; ++missing) {
        short v[3] = {9, 9, 9};
        short* p[3] = {&v[0], &v[1], &v[2]};
        p[missing] = nullptr;
        ksso_version(p[0], p[1], p[2]);
        EXPECT_THAT(v, Each(9)) << "null pointer " << missing;
    }
}

// Remap is tested first, then the target side, and discovery is what remains. So -1 in the volume
// flags means target side, ~kTargetSide does not, and bit 5 in the action word counts for nothing.
TEST_F(EntryPointsTest, MapTakesItsRoadFromTheFirstRecordsFlags) {
    const struct {
        const char* name;
        bool hasVolume;
        int volume;
        bool hasAction;
        long long action;
        int status;
    } cases[] = {
        {"remap", true, 0, true, kRemap, KSSO::SnapMapped},
        {"remap wins over target side", true, kTargetSide, true, kRemap, KSSO::SnapMapped},
        {"target side", true, kTargetSide, true, 0, KSSO::SnapMapRequested},
        {"target side among others", true, -1, true, ~kRemap, KSSO::SnapMapRequested},
        {"neither", true, 0, true, 0, KSSO::SnapDiscoverRequested},
        {"every other bit", true, ~kTargetSide, true, ~kRemap, KSSO::SnapDiscoverRequested},
        {"target bit in the action word", true, 0, true, kTargetSide, KSSO::SnapDiscoverRequested},
        {"queries fail", false, 0, false, 0, KSSO::SnapDiscoverRequested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Request r(3);
        // A value left out makes the query fail, and a failed query counts as a flag that is not
        // set: the last case ends on the discovery road.
        if (c.hasVolume)
            r[0].values[KSSO::GET_VALUE_VOLUME_FLAGS] = c.volume;
        if (c.hasAction)
            r[0].values64[KSSO::GET_SNAP_ACTION_FLAGS] = c.action;
        // Only the first record speaks for the request.
        for (int i = 1; i < 3; ++i) {
            // The other records carry both flags, so a road chosen from any of them would give the
            // wrong status in the discovery cases.
            r[i].values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;
            r[i].values64[KSSO::GET_SNAP_ACTION_FLAGS] = kRemap;
        }
        Initiator().available = false;  // a discovery that cannot proceed

        // Every road fails here: discovery lacks the initiator, and the hardware mapper can
        // neither remap nor map without a client IQN. The statuses and calls are what tell the
        // roads apart.
        EXPECT_EQ(map(r), 1);

        EXPECT_THAT(firstStatuses(r), Each(c.status));
        // Both flag words are read before anything else is asked of the record, and in this order,
        // even when the first already has the target bit.
        ASSERT_GE(r[0].calls.size(), 3u);
        EXPECT_EQ(r[0].calls[0], "getValue(14)");
        EXPECT_EQ(r[0].calls[1], "getValue64(24)");
        ASSERT_FALSE(r[0].logs.empty());
        EXPECT_EQ(r[0].logs[0], kMapReceived);
        for (int i = 1; i < 3; ++i) {
            EXPECT_THAT(r[i].calls, Not(Contains("getValue(14)")));
            EXPECT_THAT(r[i].calls, Not(Contains("getValue64(24)")));
        }
        // The two target roads make one service client and leave the host's initiator alone;
        // discovery does the reverse.
        const bool onTarget = c.status != KSSO::SnapDiscoverRequested;
        EXPECT_EQ(Service().clientsCreated, onTarget ? 1 : 0);
        EXPECT_EQ(os().refreshes.size(), onTarget ? 0u : 1u);
    }
}

TEST_F(EntryPointsTest, DiscoveryRefreshesThenRunsAnUnconnectedMapper) {
    Request r(2);
    devSnapRequest(r);
    // The high bits are set, yet discovery makes no service client, so the number is fetched for
    // the mapper but reaches no connection.
    os().serviceNumber = 0x7fffffff00000003LL;

    EXPECT_EQ(map(r), 0);

    // The complete journal, not a selection. The statuses are set before the refresh, and the
    // refresh comes before the mapper is made. Nothing follows the bar in the refresh call because
    // no devices are known yet.
    EXPECT_THAT(
        Journal(),
        ElementsAre("snap0.getValue(14)", "snap0.getValue64(24)",
                    "snap0.logMessage(1,ksso_mapSnaps_SCSIServer,Received map request in "
                    "KSSCSISrvEngine)",
                    "snap0.setSnapStatus(13)", "snap1.setSnapStatus(13)", "os.getLocalInitiatorIQN",
                    "os.refreshISCSIInitiator(iqn.2026-12.com.example:mount-host;|)",
                    "os.getServiceNumber", "snap0.getSnapEngineId", "cfg.KSPlatformInfo",
                    "cfg.getPhysicalMachine", "cfg.getClientHostNameMangled(storage-a)",
                    "snap0.getValue(1)", "cfg.Subclient(12)", "cfg.isDevSnapSubclient(12)",
                    "cfg.~KSPlatformInfo"));
    EXPECT_EQ(Service().clientsCreated, 0);
}

TEST_F(EntryPointsTest, DiscoveryStopsBeforeAnyMapperWhenTheRefreshFails) {
    // Two ways to fail: the host cannot tell its IQN, or it answers with an empty one. Both end
    // the call the same way.
    for (bool iqnReadable : {false, true}) {
        fresh();
        os().localIQNAnswer = iqnReadable;
        os().localIQN = "";
        Request r(2);
        devSnapRequest(r);
        EXPECT_EQ(map(r), 1);
        EXPECT_THAT(r[0].logs,
                    ElementsAre(kMapReceived,
                                LogLine{2, kMap, "Failed to refresh local host iSCSI initiator."}));
        EXPECT_EQ(r[0].texts.size(), 1u);
        // The service number and the configuration are first needed to make a mapper, so zero uses
        // of both show that the call ended before that.
        EXPECT_EQ(os().serviceNumberCalls, 0);
        EXPECT_EQ(Config().platformInfosCreated, 0);
        // The statuses were written before the refresh was tried and are not taken back when it
        // fails.
        EXPECT_THAT(firstStatuses(r), Each(KSSO::SnapDiscoverRequested));
    }
}

TEST_F(EntryPointsTest, FailedDiscoveryIsReported) {
    // No developer-snapshot subclient is set, so this request gets the hardware mapper, whose own
    // messages come before the entry point's closing line.
    Request r(1);
    Initiator().available = false;  // the hardware mapper cannot reach the initiator
    EXPECT_EQ(map(r), 1);
    ASSERT_FALSE(r[0].logs.empty());
    EXPECT_EQ(r[0].logs.back(), (LogLine{3, kMap, "Failed to discover mapped devices."}));
    EXPECT_EQ(Service().clientsCreated, 0);
}

TEST_F(EntryPointsTest, TargetMapRoadsStopWhenTheServiceRefusesTheConnection) {
    for (auto road : {remap, targetSide}) {
        fresh();
        Request r(2);
        road(r);
        devSnapRequest(r);
        clientIQNKnown(r);
        // The rest of the request is valid, so the refused connection is the one cause of failure.
        // After it the service is not even asked to start.
        Service().failCall("Initialize", 0, "refused");

        EXPECT_EQ(map(r), 1);

        EXPECT_THAT(Service().ops(), ElementsAre("Initialize"));
        // The mapper's own line stands between the two of the entry point, so the log shows the
        // cause before the consequence.
        ASSERT_EQ(r[0].logs.size(), 3u);
        EXPECT_EQ(r[0].logs[0], kMapReceived);
        EXPECT_EQ(r[0].logs[1].function, "KSSnapSCSIServerSnapMapper::Initialize");
        EXPECT_EQ(r[0].logs[2], kNotInitialized);
        // The mapper operation never ran: it would have asked for the mount host.
        EXPECT_THAT(r[0].calls, Not(Contains("getValue(4)")));
        // The client was created before its Initialize failed and still has to be destroyed.
        EXPECT_EQ(Service().clientsDestroyed, 1);
    }
}

TEST_F(EntryPointsTest, TargetMapRoadsReportTheOperationsFailure) {
    // A hardware mapper: it cannot remap, and without a client IQN it cannot map.
    const struct {
        std::function<void(Request&)> road;
        int status;
        const char* message;
    } cases[] = {
        {remap, KSSO::SnapMapped, "Failed to remap LUNs."},
        {targetSide, KSSO::SnapMapRequested, "Failed to map LUNs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fresh();
        Request r(2);
        c.road(r);
        Service().failCall("StartScsiService", 0);  // a refused start still lets it run

        EXPECT_EQ(map(r), 1);

        ASSERT_FALSE(r[0].logs.empty());
        EXPECT_EQ(r[0].logs.back(), (LogLine{2, kMap, c.message}));
        EXPECT_THAT(r[0].logs, Not(Contains(kNotInitialized)));
        // Looks at the second record to show that the road's status went to the whole request, not
        // just to the record whose flags were read.
        EXPECT_EQ(r[1].statusWrites.front(), c.status);
        EXPECT_EQ(Service().clientsDestroyed, Service().clientsCreated);
    }
}

TEST_F(EntryPointsTest, UnmapTakesItsRoadFromTheVolumeFlagsAlone) {
    const struct {
        const char* name;
        bool hasVolume;
        int volume;
        int status;
    } cases[] = {
        {"target side", true, kTargetSide, KSSO::SnapUnmapRequested},
        {"target side among others", true, -1, KSSO::SnapUnmapRequested},
        {"initiator side", true, 0, KSSO::SnapReleaseRequested},
        {"every other bit", true, ~kTargetSide, KSSO::SnapReleaseRequested},
        {"query fails", false, 0, KSSO::SnapReleaseRequested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Request r(3);
        if (c.hasVolume)
            r[0].values[KSSO::GET_VALUE_VOLUME_FLAGS] = c.volume;
        // The action flags are given to prove that unmap ignores them: bit 37 is set in every
        // case, and neither the road nor the calls change.
        r[0].values64[KSSO::GET_SNAP_ACTION_FLAGS] = kRemap;  // no remap road for unmap
        r[1].values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;

        // The answer is left unchecked, as this test is about the road alone and the mapper below
        // may fail.
        unmap(r);

        EXPECT_THAT(firstStatuses(r), Each(c.status));
        EXPECT_EQ(r[0].calls[0], "getValue(14)");
        EXPECT_EQ(r[0].logs[0], kUnmapReceived);
        for (int i = 0; i < 3; ++i)
            EXPECT_THAT(r[i].calls, Not(Contains("getValue64(24)")));
        EXPECT_THAT(r[1].calls, Not(Contains("getValue(14)")));
        // A target-side unmap connects to the service; a release works on the mount host and makes
        // no client.
        EXPECT_EQ(Service().clientsCreated, c.status == KSSO::SnapUnmapRequested ? 1 : 0);
    }
}

TEST_F(EntryPointsTest, TargetRoadsConnectWithTheLowServiceNumberBits) {
    const struct {
        Export entry;
        std::function<void(Request&)> flags;
        const char* status;
    } cases[] = {
        {ksso_mapSnaps, remap, "setSnapStatus(9)"},
        {ksso_mapSnaps, targetSide, "setSnapStatus(11)"},
        {ksso_unmapSnaps, targetSide, "setSnapStatus(15)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fresh();
        Request r(2);
        c.flags(r);
        // The low 32 bits of 0x1234500000007 are 7, the last argument expected in svc.Initialize.
        // Passing the number on unmasked would show there.
        os().serviceNumber = 0x1234500000007LL;

        call(c.entry, r);

        // Each record has its status before the connection is made, and the client is deleted
        // before the call ends, on all three roads.
        EXPECT_TRUE(InOrder({std::string("snap0.") + c.status, std::string("snap1.") + c.status,
                             "os.getServiceNumber", "snap0.getSnapEngineId", "svc.new",
                             "svc.Initialize(storage-a-mangled,RAZiruda,7)",
                             "svc.StartScsiService()", "svc.delete"}));
        EXPECT_EQ(os().serviceNumberCalls, 1);
    }
}

TEST_F(EntryPointsTest, TargetUnmapRunsTheOperationWithoutAConnection) {
    // The operation's answer decides, whichever it is.
    for (bool operationSucceeds : {false, true}) {
        SCOPED_TRACE(operationSucceeds);
        fresh();
        Request r(2);
        targetSide(r);
        if (operationSucceeds) {
            devSnapRequest(r);
            clientIQNKnown(r);
        }  // else a hardware mapper without a client IQN
        // On map this failure stops the call before the operation. Unmap goes on regardless, so
        // its result comes from the operation and not from the connection.
        Service().failCall("Initialize", 0);

        // The good case passes a count of 0, so the developer-snapshot mapper has nothing to do
        // and answers 0. The other passes both records to a hardware mapper that lacks a client
        // IQN.
        EXPECT_EQ(unmap(r, operationSucceeds ? 0 : 2), operationSucceeds ? 0 : 1);

        EXPECT_THAT(r[0].logs, Not(Contains(kNotInitialized)));
        // The closing message must be there exactly when the operation failed, so one comparison
        // covers both rounds.
        EXPECT_EQ(r[0].logs.back() == (LogLine{3, kUnmap, "Failed to unmap LUNs."}),
                  !operationSucceeds);
        // After a failed Initialize the service is not asked to start.
        EXPECT_THAT(Service().ops(), ElementsAre("Initialize"));
    }
}

// Ending the requests fails after they were made: only a map whose records
// could not be made durable fails, its records back at 11; an unmap answers 0, every record having
// been visited, and keeps its records at 15 (their revocation may not be
// final). A connection that never started ends nothing.
TEST_F(EntryPointsTest, TheAnswerAfterEndingTheRequestsFailedIsTheOperations) {
    const int notDurable = KsScsiSrvClient::kRequestsNotDurable;
    const struct {
        const char* name;
        Export entry;
        int endAnswer;  // 0: EndRequests succeeds
        // When false, Initialize is made to fail. The unmap still runs, but there is then nothing
        // to end, so the queued error from EndRequests is not met.
        bool connects;
        int answer;
        int status;    // the record's last status
        int endLevel;  // the level of the message about ending, 0: none
    } cases[] = {
        {"map, not durable", ksso_mapSnaps, notDurable, true, 1, KSSO::SnapMapRequested, 3},
        {"map, revocation not final", ksso_mapSnaps, -5, true, 0, KSSO::SnapMapped, 2},
        {"map, ended", ksso_mapSnaps, 0, true, 0, KSSO::SnapMapped, 0},
        {"unmap, not durable", ksso_unmapSnaps, notDurable, true, 0, KSSO::SnapUnmapRequested, 3},
        {"unmap, revocation not final", ksso_unmapSnaps, -5, true, 0, KSSO::SnapUnmapRequested, 2},
        {"unmap, ended", ksso_unmapSnaps, 0, true, 0, KSSO::SnapUnmapped, 0},
        // (the fake service answers the calls of an unconnected client)
        {"unmap, never connected", ksso_unmapSnaps, -5, false, 0, KSSO::SnapUnmapped, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Request r(1);
        targetSide(r);
        devSnapRequest(r);
        clientIQNKnown(r);
        r[0].metadata[115] = "iqn.2026-12.com.example:t1";  // the target IQN
        r[0].metadata[114] = "1|S1|";                       // LUN number, serial, initiator
        // Names the client whose host serves the target; its host name is set in the configuration
        // just below.
        r[0].values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = 7;
        Config().clients[7].hostname = "storage-a.example";
        // Queues one error with a text of its own, by which the message about ending is recognised
        // further down.
        if (c.endAnswer != 0)
            Service().answers["EndRequests"].push_back(CLmError(c.endAnswer, "disk trouble"));
        if (!c.connects)
            Service().failCall("Initialize", 0);

        EXPECT_EQ(call(c.entry, r), c.answer);

        // Counts the attempts to end the requests, failed ones included: one for a connected
        // client, none without a connection.
        EXPECT_EQ(Service().requestsEnded, c.connects ? 1 : 0);
        // Not durable puts a mapped record back to 11, since its grant may be lost. A revocation
        // that is not final leaves a map at 9 but holds an unmap at 15.
        EXPECT_EQ(r[0].status, c.status);
        // Stays 0 if no message has the text, so the cases that expect 0 also check that nothing
        // was logged about ending.
        int level = 0;
        for (const LogLine& l : r[0].logs)
            if (l.text.find("disk trouble") != std::string::npos)
                level = l.level;
        EXPECT_EQ(level, c.endLevel);
    }
}

// An empty request still reaches the mapper; its answer decides the result.
TEST_F(EntryPointsTest, EmptyRequestStillRunsFactoryAndOperation) {
    const struct {
        const char* name;
        Export entry;
        std::function<void(Request&)> flags;
        bool connects;
    } cases[] = {
        {"remap", ksso_mapSnaps, remap, true},
        {"target map", ksso_mapSnaps, targetSide, true},
        {"discovery", ksso_mapSnaps, [](Request&) {}, false},
        {"target unmap", ksso_unmapSnaps, targetSide, true},
        {"release", ksso_unmapSnaps, [](Request&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Two records exist although the count passed is 0. The first is still read for its flags
        // and engine id, while neither gets a status or is asked for its device.
        Request r(2);
        c.flags(r);
        devSnapRequest(r);
        clientIQNKnown(r);

        EXPECT_EQ(call(c.entry, r, 0), 0);

        for (int i = 0; i < 2; ++i) {
            EXPECT_THAT(r[i].statusWrites, IsEmpty());
            EXPECT_THAT(r[i].mappedDeviceLengths, IsEmpty());
        }
        EXPECT_THAT(r[0].calls, Contains("getSnapEngineId"));
        if (c.connects) {
            // The service is connected and started even with nothing to map, and the list is
            // exact: no call for a LUN or a host follows.
            EXPECT_THAT(Service().ops(), ElementsAre("Initialize", "StartScsiService"));
        } else {
            EXPECT_EQ(Service().clientsCreated, 0);
        }
        EXPECT_EQ(Service().clientsDestroyed, Service().clientsCreated);
        // Only discovery refreshes before its mapper; a release with no device does not.
        EXPECT_EQ(os().refreshes.size(), std::string(c.name) == "discovery" ? 1u : 0u);
        EXPECT_THAT(entryLogs(r[0]),
                    ElementsAre(c.entry == ksso_mapSnaps ? kMapReceived : kUnmapReceived));
    }
}

TEST_F(EntryPointsTest, ReleaseCollectsTheKnownDevicesAndRefreshesWithThem) {
    Request r(3);
    devSnapRequest(r);
    r[0].mappedDevice = "/dev/sdb";
    // A nonzero answer means that the device is not known. The record is skipped, the other two
    // are still collected, and the release goes on.
    r[1].mappedDeviceAnswer = 1;
    r[2].mappedDevice = "/dev/sdd";

    EXPECT_EQ(unmap(r), 0);

    // The devices are gathered before the mapper runs and handed to the refresh after it, each
    // followed by a semicolon: /dev/sdb;/dev/sdd; without the second record's.
    EXPECT_TRUE(InOrder({"snap0.setSnapStatus(19)", "snap0.getMappedSnapDevice",
                         "snap1.setSnapStatus(19)", "snap1.getMappedSnapDevice",
                         "snap0.logMessage(2,ksso_unmapSnaps_SCSIServer,Failed to get mapped "
                         "snap device.)",
                         "snap2.setSnapStatus(19)", "snap2.getMappedSnapDevice",
                         "os.getServiceNumber", "snap0.getSnapEngineId", "os.getLocalInitiatorIQN",
                         "os.refreshISCSIInitiator(iqn.2026-12.com.example:mount-host;|/dev/"
                         "sdb;/dev/sdd;)"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(r[i].mappedDeviceLengths, ElementsAre(1023));
    EXPECT_THAT(r[0].logs, ElementsAre(kUnmapReceived,
                                       LogLine{2, kUnmap, "Failed to get mapped snap device."}));
    // The failure concerns the second record but is logged on the first, which takes the messages
    // for the whole request.
    EXPECT_THAT(r[1].logs, IsEmpty());
    EXPECT_EQ(Service().clientsCreated, 0);
}

TEST_F(EntryPointsTest, ReleaseWithNoKnownDeviceRefreshesNothing) {
    Request r(2);
    devSnapRequest(r);
    r[0].mappedDeviceAnswer = 1;
    r[1].mappedDeviceAnswer = 2;
    EXPECT_EQ(unmap(r), 0);
    // An empty device list skips the refresh completely, so not even the local IQN is asked for.
    // The log holds the received line and one failure per record, three in all.
    EXPECT_THAT(os().localIQNCalls, IsEmpty());
    EXPECT_THAT(os().refreshes, IsEmpty());
    EXPECT_EQ(r[0].logs.size(), 3u);
}

TEST_F(EntryPointsTest, RefreshFailureAfterAReleaseIsLoggedButSucceeds) {
    Request r(1);
    devSnapRequest(r);
    // The same failure ends a map before its mapper is made. Here the release has already happened
    // by the time of the refresh, so it is logged and the answer stays 0.
    os().localIQNAnswer = false;
    EXPECT_EQ(unmap(r), 0);
    EXPECT_EQ(r[0].logs.back(),
              (LogLine{2, kUnmap, "Failed to refresh local host iSCSI initiator."}));
}

TEST_F(EntryPointsTest, FailedReleaseIsReportedAndCleanedUp) {
    // A hardware mapper that cannot reach the initiator finds every device
    // still mounted and releases none.
    Request r(2);
    Initiator().available = false;
    for (int i = 0; i < 2; ++i)
        r[i].deviceDetails = "/mnt/snap" + std::to_string(i);

    EXPECT_EQ(unmap(r), 1);

    // After the failure each record's status is read, then the initiator is refreshed with an
    // empty device list, in contrast to the list a successful release passes.
    EXPECT_TRUE(
        InOrder({"snap0.logMessage(3,ksso_unmapSnaps_SCSIServer,Failed to un-discover "
                 "LUNs.)",
                 "snap0.getSnapStatus", "snap1.getSnapStatus", "os.getLocalInitiatorIQN",
                 "os.refreshISCSIInitiator(iqn.2026-12.com.example:mount-host;|)"}));
    ASSERT_EQ(os().refreshes.size(), 1u);  // the cleanup's, not the one with /dev/snapdev
    EXPECT_THAT(r[0].logs,
                Not(Contains(LogLine{2, kUnmap, "Failed to refresh local host iSCSI initiator."})));
}

// The four cases throw at different depths and with different types, including a plain int, so a
// boundary that caught only std::exception would let one through.
TEST_F(EntryPointsTest, ExceptionsBelowAnExportAnswerOne) {
    const struct {
        const char* name;
        Export entry;
        std::function<void(Request&, FakeOSUtil&)> arrange;
    } cases[] = {
        {"service throws on map", ksso_mapSnaps,
         [](Request& r, FakeOSUtil&) {
             targetSide(r);
             Service().hook = [](const ServiceCall&) -> CLmError {
                 throw std::runtime_error("service layer");
             };
         }},
        {"allocation fails on discovery", ksso_mapSnaps,
         [](Request&, FakeOSUtil& o) {
             // Thrown by the refresh, before any mapper exists.
             o.getLocalInitiatorIQNHook = [](char*, short*) -> bool { throw std::bad_alloc(); };
         }},
        {"service throws on unmap", ksso_unmapSnaps,
         [](Request& r, FakeOSUtil&) {
             targetSide(r);
             Service().hook = [](const ServiceCall& c) -> CLmError {
                 // Initialize has succeeded by now, so the exception passes a client that is
                 // already connected and must still be destroyed.
                 if (c.op == "StartScsiService")
                     throw 42;
                 return CLmError::Success();
             };
         }},
        {"host throws on release", ksso_unmapSnaps,
         [](Request& r, FakeOSUtil&) {
             // Thrown for the second record, when the first has already been given its status and
             // asked for its device.
             r[1].getMappedSnapDeviceHook = [](char*, short*) -> int {
                 throw std::logic_error("host");
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Request r(2);
        // A host object of its own, because arrange puts the throwing hook on it. The entry point
        // is called directly for that reason, with its own capture of the output.
        FakeOSUtil o;
        c.arrange(r, o);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.entry(r.data(), 2, &o), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Service().clientsDestroyed, Service().clientsCreated);
    }
}

// A map whose call ends by an exception never ends its service requests, so
// its grants are withdrawn: no record it had mapped stays mapped.
TEST_F(EntryPointsTest, AMapEndedByAnExceptionLeavesNoRecordMapped) {
    Request r(2);
    targetSide(r);
    devSnapRequest(r);
    clientIQNKnown(r);
    // The shared helpers prepare the first record only; here both must be fit for mapping, so that
    // the second gets as far as MapHost.
    for (int i = 0; i < 2; ++i) {
        r[i].values[KSSO::GET_VALUE_SUBCLINET_ID] = 12;
        r[i].values[KSSO::GET_VALUE_MOUNT_HOST_ID] = 31;
        r[i].values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = 7;
    }
    Config().clients[7].hostname = "storage-a.example";
    int maps = 0;
    Service().hook = [&](const ServiceCall& c) -> CLmError {
        // The first MapHost succeeds and the second throws, which leaves one record mapped at the
        // moment the call breaks off.
        if (c.op == "MapHost" && ++maps == 2)
            throw std::runtime_error("service layer");
        return CLmError::Success();
    };
    EXPECT_EQ(call(ksso_mapSnaps, r), 1);
    // Makes sure that the exception came from the second mapping; an earlier failure would also
    // answer 1 and prove nothing about withdrawal.
    ASSERT_EQ(maps, 2);
    // The history shows that the first record did reach the mapped status, and its current status
    // shows that it was then put back to 11.
    EXPECT_THAT(r[0].statusWrites, Contains(KSSO::SnapMapped));
    EXPECT_EQ(r[0].status, KSSO::SnapMapRequested);
    EXPECT_NE(r[1].status, KSSO::SnapMapped);
    EXPECT_EQ(Service().requestsEnded, 0);
}

}  // namespace
