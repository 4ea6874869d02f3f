// Discovery on the mount host: portal, login, device lookup with waits, the
// device handed to the host; the initiator object released on every path.
#include <algorithm>
#include <deque>
#include <functional>
#include <tuple>

#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Both mappers add this portal while the configuration answers with a port. A hardware login
// repeats it whole, a pseudo-block login uses just the host part.
const std::string kPortal = kServerHost + ":3260";

// Log lines carry the class name of the mapper that wrote them, so the expected messages are built
// for the kind under test.
std::string Fn(Kind kind) {
    return std::string(ClassName(kind)) + "::discoverDevices";
}

// What the pseudo-block mapper logs in with and prints: the bare host.
std::string LoginPortal(Kind kind) {
    return kind == Kind::Hardware ? kPortal : kServerHost;
}

std::string Target(int record) {
    return "iqn.2026-12.com.example.scsiserver:t" + std::to_string(record);
}

// Record 0 gives /dev/sdb and record 2 gives /dev/sdd, so a device stored with the wrong record
// shows up. The letters last up to record 24, /dev/sdz.
std::string Device(int record) {
    return "/dev/sd" + std::string(1, static_cast<char>('b' + record));
}

// Sets up three records waiting for discovery, each with its own target, LUN number and device, so
// that a test changes just the one answer it is about.
class DiscoverWorld : public FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        WireHosts(req);
        SetStatus(req, KSSO::SnapDiscoverRequested);
        for (int i = 0; i < req.size(); ++i) {
            // The details read number, serial, initiator: record 0 starts with 1|S|. The first two
            // fields come back in the expected ini.ExpectLun step as 1|S.
            GiveLun(req[i], Target(i), std::to_string(i + 1) + "|S|" + kClientIQN);
            Initiator().devices[Target(i)] = Device(i);
        }
    }
    // The mapper is built from the first record whatever the count. A count below three leaves the
    // later records as witnesses that nothing beyond it is touched.
    int Discover(Kind kind, int count) {
        return MakeMapper(kind, &req[0], false)->discoverDevices(req.data(), count);
    }
    // One creation and one destruction together rule out both a leaked initiator and a second
    // instance made for a later record.
    void ExpectInitiatorReleased() {
        EXPECT_EQ(Initiator().instancesCreated, 1);
        EXPECT_EQ(Initiator().instancesDestroyed, 1);
    }
    Request req{3};
};

class DiscoverTest : public DiscoverWorld, public testing::WithParamInterface<Kind> {};

// The full step list is compared in order, so an extra call fails the test as well as a missing
// one. The initiator is obtained once before the records and deleted once after the last.
TEST_P(DiscoverTest, LogsInAndStoresEachRecordsDevice) {
    const Kind kind = GetParam();
    const std::string fn = Fn(kind), login = LoginPortal(kind);

    ASSERT_EQ(Discover(kind, 2), 0);

    std::vector<std::string> expected = {"ini.GetInstance", "ini.new"};
    for (int i = 0; i < 2; ++i) {
        const std::string t = Target(i), d = Device(i), s = "snap" + std::to_string(i);
        // One record is finished before the next begins, and its device is stored before status 12
        // announces that it was found.
        std::vector<std::string> one = {
            "ini.AddTargetPortal(" + kPortal + ",)",
            Log(1, fn, "Successfully added iSCSI Target Portal[" + login + "]."),
            "ini.LoginTarget(" + login + "," + t + ")",
            Log(1, fn, "Successfully logged on to iSCSI target[" + t + "]."),
            // The record's LUN number and serial, for the lookup to prove.
            "ini.ExpectLun(" + t + "," + std::to_string(i + 1) + "|S)",
            "ini.GetPhysicalDevice(" + t + ",)",
            Log(1, fn, "Found device[" + d + "] for iSCSI target[" + t + "]."),
            s + ".setMappedSnapDevice(" + d + ")", s + ".setSnapStatus(12)"};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    expected.push_back("ini.delete");
    EXPECT_THAT(Steps(fn), ElementsAreArray(expected));
    for (const InitiatorCall& c : Initiator().calls) {
        if (c.op == "GetPhysicalDevice") {
            EXPECT_EQ(c.len, 1024u);
        }
    }
    EXPECT_EQ(req[2].status, KSSO::SnapDiscoverRequested);
}

TEST_P(DiscoverTest, WithoutAPortThePortalIsTheBareHost) {
    // With a nonzero answer to the port query the portal carries no port, for either mapper. Call
    // 0 adds the portal, call 1 logs in.
    Config().clients[kServerHostId].portAnswer = 1;

    ASSERT_EQ(Discover(GetParam(), 1), 0);

    EXPECT_EQ(Initiator().calls.at(0).first, kServerHost);
    EXPECT_EQ(Initiator().calls.at(1).first, kServerHost);
}

// An IPv6 host is bracketed before its port, so the port stays readable.
TEST_P(DiscoverTest, AnIPv6HostIsBracketedBeforeThePort) {
    Config().clients[kServerHostId].hostname = "fd00::5";

    ASSERT_EQ(Discover(GetParam(), 1), 0);

    EXPECT_EQ(Initiator().calls.at(0).first, "[fd00::5]:3260");
    EXPECT_EQ(Initiator().calls.at(1).first,
              GetParam() == Kind::Hardware ? "[fd00::5]:3260" : "fd00::5");
}

TEST_P(DiscoverTest, DeviceFoundAtTheThirdAttempt) {
    const std::string fn = Fn(GetParam());
    // Two lookups fail, each logged and followed by a wait of 30000, and the third succeeds: two
    // messages and two waits, but a single device write.
    Initiator().failFirst("GetPhysicalDevice", 2);

    ASSERT_EQ(Discover(GetParam(), 1), 0);

    const LogLine failed{2, fn,
                         "Failed to get physical device for iSCSI target[" + Target(0) + "]."};
    EXPECT_EQ(std::count(req[0].logs.begin(), req[0].logs.end(), failed), 2);
    EXPECT_THAT(Sleeps(), ElementsAre(30000u, 30000u));
    EXPECT_THAT(req[0].mappedDeviceWrites, ElementsAre(Device(0)));
    EXPECT_EQ(req[0].status, KSSO::SnapDeviceFound);
}

// The initiator is needed before any record is handled, so its absence answers -1 with one message
// on the first record and leaves all three records unwritten.
TEST_P(DiscoverTest, NoInitiatorTouchesNoRecord) {
    Initiator().available = false;

    EXPECT_EQ(Discover(GetParam(), 3), -1);

    EXPECT_THAT(req[0].logs, ElementsAre(LogLine{2, Fn(GetParam()),
                                                 "Failed to instantiate KsISCSI lib instance."}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(req[i].statusWrites, IsEmpty());
        EXPECT_THAT(req[i].mappedDeviceWrites, IsEmpty());
    }
}

TEST_P(DiscoverTest, NoRecordsStillReleasesTheInitiator) {
    EXPECT_EQ(Discover(GetParam(), 0), 0);

    ExpectInitiatorReleased();
    EXPECT_THAT(req[0].logs, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Mappers, DiscoverTest, testing::Values(Kind::Hardware, Kind::PseudoBlock),
                         PrintKind);

// Each step of the second of three records fails in turn.
struct DiscoverFault {
    const char* name;
    std::function<void(Request&)> inject;
    std::function<std::vector<std::string>(Kind)> messages;  // the last ones, in order
    // 1 when the record's LUN details are missing, -1 when a step on the initiator fails.
    int result;
    bool statusSetAgain;  // 13 written again by the operation
    // A wait follows each failed lookup, the last one included: five failures make five waits.
    size_t waits;
};

const DiscoverFault kFaults[] = {
    {"LunDetails", [](Request& r) { r[1].metadata.erase(KSSO::SM_MDT_SCSI_TARGET_IQN); },
     [](Kind) { return std::vector<std::string>{"Failed to get LUN details."}; }, 1, false, 0},
    {"Portal",
     [](Request&) {
         // Answers are used up one per call, so true serves the first record and false fails the
         // second.
         Initiator().answers["AddTargetPortal"] = {true, false};
     },
     [](Kind k) {
         return std::vector<std::string>{"Failed to refresh iSCSI Target Portal[" + LoginPortal(k) +
                                         "]."};
     },
     -1, true, 0},
    {"Login",
     [](Request&) {
         Initiator().answers["LoginTarget"] = {true, false};
     },
     [](Kind) {
         return std::vector<std::string>{"Failed to log in to iSCSI Target[" + Target(1) + "]."};
     },
     -1, true, 0},
    {"DeviceNeverAppears",
     [](Request&) {
         // The first answer finds record 0's device; the other five use up every attempt for
         // record 1.
         Initiator().answers["GetPhysicalDevice"] = {true, false, false, false, false, false};
     },
     [](Kind) {
         std::vector<std::string> m(
             5, "Failed to get physical device for iSCSI target[" + Target(1) + "].");
         m.push_back("Failed to find physical device for target[" + Target(1) + "].");
         return m;
     },
     -1, true, 5},
};

// Lets gtest print a failing parameter by its name; without it the struct would be shown as raw
// bytes.
void PrintTo(const DiscoverFault& f, std::ostream* os) {
    *os << f.name;
}

class DiscoverFaultTest : public DiscoverWorld,
                          public testing::WithParamInterface<std::tuple<Kind, DiscoverFault>> {};

TEST_P(DiscoverFaultTest, StopsAtTheFailingRecord) {
    const Kind kind = std::get<0>(GetParam());
    const DiscoverFault& f = std::get<1>(GetParam());
    f.inject(req);

    EXPECT_EQ(Discover(kind, 3), f.result);

    std::vector<LogLine> tail;
    for (const std::string& m : f.messages(kind))
        tail.push_back({2, Fn(kind), m});
    // Must hold before the next step, which counts back from the end of the log and would
    // otherwise start before its beginning.
    ASSERT_GE(req[0].logs.size(), tail.size());
    EXPECT_THAT(std::vector<LogLine>(req[0].logs.end() - tail.size(), req[0].logs.end()),
                ElementsAreArray(tail));
    EXPECT_EQ(Sleeps().size(), f.waits);
    EXPECT_THAT(req[0].mappedDeviceWrites, ElementsAre(Device(0)));
    // Record 0 was completed (12) and stays so; the failing record and the one after it still wait
    // for discovery (13).
    EXPECT_THAT(Statuses(req), ElementsAre(12, 13, 13));
    EXPECT_EQ(req[1].statusWrites, f.statusSetAgain ? std::vector<int>{13} : std::vector<int>{});
    EXPECT_THAT(req[1].mappedDeviceWrites, IsEmpty());
    EXPECT_THAT(req[2].calls, IsEmpty());
    ExpectInitiatorReleased();
}

INSTANTIATE_TEST_SUITE_P(Steps, DiscoverFaultTest,
                         testing::Combine(testing::Values(Kind::Hardware, Kind::PseudoBlock),
                                          testing::ValuesIn(kFaults)),
                         [](const testing::TestParamInfo<std::tuple<Kind, DiscoverFault>>& i) {
                             // Joins class and fault, as in the mapper's class name followed by
                             // _Portal, because gtest needs a unique name of letters, digits and
                             // underscores for each case.
                             return std::string(ClassName(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param).name;
                         });

TEST_F(DiscoverWorld, UnterminatedDevicePathIsReadWithinTheBuffer) {
    // Fills the whole buffer and leaves no terminating null, so the mapper has to stop at the
    // buffer's length: the stored path is exactly 1024 characters.
    Initiator().getPhysicalDeviceHook = [](const std::string&, char* buf, size_t* len) {
        std::fill(buf, buf + *len, 'x');
        return true;
    };

    ASSERT_EQ(Discover(Kind::Hardware, 1), 0);

    EXPECT_THAT(req[0].mappedDeviceWrites, ElementsAre(std::string(1024, 'x')));
}

}  // namespace
