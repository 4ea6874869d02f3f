// The mapper factory's choice of class, and the service connect and start.
#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "FakeWorld.h"
#include "KSSnapSCSIServerHWSnapMapper.h"
#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

using namespace fakes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Checks which mapper class InitializeLunMapper picks for a snapshot record and what connecting to
// the SCSI service does when it works and when it is refused. The fixture's make helper runs the
// factory with stdout captured, and KindOf and Name turn the resulting mapper into comparable
// text. Service, configuration and journal are fakes reached through global accessors, and the
// tests assert on the calls recorded there. An answer meant for a service call has to be set
// before the factory or Initialize runs.
enum class Kind { Native, PseudoBlk, HW };

// Tries the classes in turn. A mapper of neither of the first two must be the hardware one; if it
// is not, or is null, the check records a failure and HW is still returned.
Kind KindOf(const std::shared_ptr<KSSnapSCSIServerSnapMapper>& mapper) {
    if (dynamic_cast<KSSnapSCSIServerNativeSnapMapper*>(mapper.get()))
        return Kind::Native;
    if (dynamic_cast<KSSnapSCSIServerPseudoBlkSnapMapper*>(mapper.get()))
        return Kind::PseudoBlk;
    EXPECT_NE(dynamic_cast<KSSnapSCSIServerHWSnapMapper*>(mapper.get()), nullptr);
    return Kind::HW;
}

// Comparing names instead of enumerators makes a failed choice readable in the test output.
const char* Name(Kind k) {
    switch (k) {
        case Kind::Native:
            return "developer-snapshot";
        case Kind::PseudoBlk:
            return "pseudo-block";
        case Kind::HW:
            return "hardware";
    }
    return "?";
}

class MapperFactoryTest : public FakeWorldTest {
protected:
    FakeSnapInfo snap{"snap0"};

    // A record of subclient 12, which the configuration calls a developer-snapshot one.
    void devSnapSubclient(bool devSnap, int answer = 0) {
        // Storing this value is what makes the subclient id readable; a record without it has no
        // subclient to ask about. A non-zero answer makes the developer-snapshot query itself
        // fail.
        snap.values[KSSO::GET_VALUE_SUBCLINET_ID] = 12;
        Config().subclients[12] = {answer, devSnap};
    }

    // Runs the factory with stdout captured; returns what was printed.
    std::string make(bool connect, std::shared_ptr<KSSnapSCSIServerSnapMapper>& mapper,
                     unsigned int serviceNumber = 7) {
        // The capture has to begin before the factory runs, because a successful connect prints
        // from inside it, and it must be ended before another one starts.
        testing::internal::CaptureStdout();
        mapper = InitializeLunMapper(&snap, serviceNumber, connect);
        return testing::internal::GetCapturedStdout();
    }
};

struct Choice {
    short engine;
    // When this is false, no subclient id is put on the record and devSnap has no effect.
    bool subclientReadable;
    bool devSnap;
    Kind expected;
};

TEST_F(MapperFactoryTest, ChoosesByDevSnapSubclientFirstThenEngine) {
    // A developer-snapshot subclient wins over any engine. Otherwise engines 1 and 53 give the
    // pseudo-block mapper and the other engines listed the hardware one. The last row is 309,
    // which cut to eight bits would be 53, so it shows that the whole number is compared.
    const Choice cases[] = {
        {53, true, true, Kind::Native},     {1, true, true, Kind::Native},
        {0, true, true, Kind::Native},      {53, true, false, Kind::PseudoBlk},
        {1, false, false, Kind::PseudoBlk}, {53, false, false, Kind::PseudoBlk},
        {0, false, false, Kind::HW},        {2, false, false, Kind::HW},
        {52, false, false, Kind::HW},       {54, false, false, Kind::HW},
        {-1, false, false, Kind::HW},       {0, true, false, Kind::HW},
        {256 + 53, false, false, Kind::HW},
    };
    for (const Choice& c : cases) {
        ResetAll();
        // The record belongs to the fixture and lives through the loop, so the subclient id of an
        // earlier row would otherwise still be readable.
        snap.values.clear();
        snap.engineId = c.engine;
        if (c.subclientReadable)
            devSnapSubclient(c.devSnap);
        std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
        make(false, mapper);
        ASSERT_NE(mapper, nullptr);
        EXPECT_STREQ(Name(KindOf(mapper)), Name(c.expected))
            << "engine " << c.engine << ", devSnap " << c.devSnap;
    }
}

TEST_F(MapperFactoryTest, UnreadableSubclientIsNotAskedAboutDevSnaps) {
    snap.engineId = 53;
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(false, mapper);

    EXPECT_EQ(KindOf(mapper), Kind::PseudoBlk);
    for (const std::string& call : Config().calls)
        EXPECT_EQ(call.find("Subclient"), std::string::npos) << call;
}

// The flag is true but its query fails, so the flag is not used and engine 1 decides. The last
// check shows that the query was really made.
TEST_F(MapperFactoryTest, FailingDevSnapQueryLetsTheEngineDecide) {
    snap.engineId = 1;
    devSnapSubclient(true, /*answer=*/1);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(false, mapper);
    EXPECT_EQ(KindOf(mapper), Kind::PseudoBlk);
    EXPECT_THAT(Config().calls, testing::Contains("isDevSnapSubclient(12)"));
}

TEST_F(MapperFactoryTest, ReadsEngineThenConfigurationThenSubclientAndReleasesIt) {
    devSnapSubclient(false);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(false, mapper);

    // getValue(1) reads the subclient id. The host name is mangled even though no connection is
    // asked for, and the platform info is released last, after the subclient query that follows
    // from it.
    EXPECT_THAT(
        Journal(),
        ElementsAre("snap0.getSnapEngineId", "cfg.KSPlatformInfo", "cfg.getPhysicalMachine",
                    "cfg.getClientHostNameMangled(storage-a)", "snap0.getValue(1)",
                    "cfg.Subclient(12)", "cfg.isDevSnapSubclient(12)", "cfg.~KSPlatformInfo"));
    EXPECT_EQ(Config().platformInfosCreated, 1);
    EXPECT_EQ(Config().platformInfosDestroyed, 1);
}

TEST_F(MapperFactoryTest, UnconnectedMapperHasNoServiceClientAndPrintsNothing) {
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    EXPECT_EQ(make(false, mapper), "");
    EXPECT_FALSE(mapper->isInitialized());
    EXPECT_EQ(Service().clientsCreated, 0);
    EXPECT_THAT(snap.logs, IsEmpty());
}

// The service number is above INT_MAX, so it arrives unchanged only if it stays unsigned all the
// way to the client.
TEST_F(MapperFactoryTest, ConnectsWithTheMangledHostNameAndStartsTheService) {
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    EXPECT_EQ(make(true, mapper, 0xdeadbeefu), "Service Started!!!\n");
    EXPECT_TRUE(mapper->isInitialized());
    EXPECT_THAT(snap.logs, IsEmpty());

    ASSERT_THAT(Service().ops(), ElementsAre("Initialize", "StartScsiService"));
    const ServiceCall& connect = Service().calls[0];
    EXPECT_EQ(connect.host, "storage-a-mangled");
    EXPECT_EQ(connect.serviceName, "RAZiruda");
    EXPECT_EQ(connect.serviceNumber, 0xdeadbeefu);
    const ServiceCall& start = Service().calls[1];
    // The start must go through the same client that made the connection.
    EXPECT_EQ(start.client, connect.client);
    EXPECT_EQ(start.header.version, 1);
    EXPECT_EQ(start.header.fabric, KsScsiServer::FabricType(1));
    EXPECT_EQ(start.header.reserved, 0);
}

// A refused connect ends the sequence before StartScsiService, but the factory still returns a
// mapper, and callers have to ask isInitialized.
TEST_F(MapperFactoryTest, RefusedConnectIsLoggedAndLeavesTheMapperUninitialized) {
    Service().failCall("Initialize", 0, "no such service");
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    EXPECT_EQ(make(true, mapper), "");

    EXPECT_FALSE(mapper->isInitialized());
    EXPECT_THAT(Service().ops(), ElementsAre("Initialize"));
    const std::string expected = "Failed to initialize KSScsiSrvClient with error[" +
                                 CLmError(-5, "no such service").AsString() + "]";
    EXPECT_THAT(snap.logs,
                ElementsAre(LogLine{3, "KSSnapSCSIServerSnapMapper::Initialize", expected}));
    // The client stays with the mapper, so an unmap can still report per snapshot.
    EXPECT_EQ(Service().clientsDestroyed, 0);
}

// isInitialized speaks for the connect alone. From the factory, a refused start shows only in the
// missing "Service Started!!!" line.
TEST_F(MapperFactoryTest, RefusedStartIsSilentAndStillInitialized) {
    Service().failCall("StartScsiService", 0);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    EXPECT_EQ(make(true, mapper), "");
    EXPECT_TRUE(mapper->isInitialized());
    EXPECT_THAT(snap.logs, IsEmpty());
}

TEST_F(MapperFactoryTest, InitializeAnswersTheErrorOfTheStepThatFailed) {
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(false, mapper);

    testing::internal::CaptureStdout();
    CLmError ok = mapper->Initialize();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok.Code(), 0);
    EXPECT_THAT(ok.Trace(), IsEmpty());

    // Queued for one call, so the next Initialize connects again and reaches the start step.
    Service().answers["Initialize"].push_back(CLmError(-3, "connect"));
    CLmError connect = mapper->Initialize();
    EXPECT_EQ(connect.Code(), -3);
    EXPECT_THAT(connect.Trace(), IsEmpty());

    Service().answers["StartScsiService"].push_back(CLmError(-9, "start"));
    CLmError start = mapper->Initialize();
    EXPECT_EQ(start.Code(), -9);
    // A connect error is passed on without a trace entry, while a start error gains exactly one.
    // That entry is compared literally, including line number 20.
    ASSERT_EQ(start.Trace().size(), 1u);
    EXPECT_EQ(start.Trace()[0].file, "KSSnapSCSIServerLUNMapper");
    EXPECT_EQ(start.Trace()[0].function, "CLmError KSSnapSCSIServerSnapMapper::Initialize()");
    EXPECT_EQ(start.Trace()[0].line, 20);
}

// The second Initialize builds a new client and drops the old one, hence two created and one
// destroyed. One capture spans both calls, since each of them prints.
TEST_F(MapperFactoryTest, EachInitializeReplacesTheServiceClient) {
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    testing::internal::CaptureStdout();
    mapper = InitializeLunMapper(&snap, 7, true);
    mapper->Initialize();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Service().clientsCreated, 2);
    EXPECT_EQ(Service().clientsDestroyed, 1);
    ASSERT_THAT(Service().ops(),
                ElementsAre("Initialize", "StartScsiService", "Initialize", "StartScsiService"));
    EXPECT_NE(Service().calls[2].client, Service().calls[0].client);
}

// The mapper owns its service client, so the client goes when the last shared pointer does and not
// at the first reset.
TEST_F(MapperFactoryTest, DroppingTheLastOwnerDestroysMapperAndClient) {
    snap.engineId = 53;
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(true, mapper);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> second = mapper;
    mapper.reset();
    EXPECT_EQ(Service().clientsDestroyed, 0);
    second.reset();
    EXPECT_EQ(Service().clientsDestroyed, 1);
}

TEST_F(MapperFactoryTest, DevSnapMapperHasNothingToDiscoverOrRelease) {
    devSnapSubclient(true);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    make(false, mapper);
    Request r(2);
    // The factory itself writes journal entries, so they are cleared to leave only what the
    // discover calls would add.
    Journal().clear();
    EXPECT_EQ(mapper->discoverDevices(r.data(), r.size()), 0);
    EXPECT_EQ(mapper->unDiscoverDevices(r.data(), r.size()), 0);
    // A null array with a count of -1 still gives 0, which shows that the arguments are not looked
    // at.
    EXPECT_EQ(mapper->discoverDevices(nullptr, -1), 0);
    EXPECT_THAT(Journal(), IsEmpty());
    EXPECT_THAT(Initiator().calls, IsEmpty());
}

}  // namespace
