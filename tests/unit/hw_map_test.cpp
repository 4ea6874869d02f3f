// The hardware mapper's map: the listing first, reuse of the client's LUN, a
// new LUN in an existing target, a new target only for an empty listing.
#include <algorithm>
#include <functional>

#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

const std::string kFn = "KSSnapSCSIServerHWSnapMapper::mapLUNs";
using MetadataWrites = std::vector<std::pair<int, std::string>>;

// Records are told apart by 100 plus their index, so Target(1) is built from 101.
std::string Target(int record) {
    return SnapDeviceTarget(100 + record);
}

// The tests compare this text exactly, including the leading space and the order of the options.
std::string Props(const std::string& target, const std::string& device) {
    return " -h " + kHostName + " -ti " + target + " -path " + device +
           " -sp KsPM -dtype raw -vtype disk";
}

// The writes are compared in order: the target under 115 comes first, the LUN under 114 last.
// NewLunMetadata(0, 1) ends with 1|SN1| and the client IQN.
MetadataWrites NewLunMetadata(int record, int lun) {
    return {{115, Target(record)},
            {114, std::to_string(lun) + "|SN" + std::to_string(lun) + "|" + kClientIQN}};
}

class HWMapTest : public FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        WireHosts(req);
        // The tests see this starting status as 11 on a record that was not mapped, and 9 on one
        // that got a new LUN.
        SetStatus(req, KSSO::SnapMapRequested);
        for (int i = 0; i < req.size(); ++i)
            req[i].mappedDevice = "/dev/array/snap" + std::to_string(i);
    }
    // The mapper is built anew for each call and on the first record, which is why messages about
    // later records are also looked up in req[0].logs. The count may be smaller than the request;
    // records beyond it must stay unvisited.
    int Map(int count) {
        return MakeMapper(Kind::Hardware, &req[0], true)->mapLUNs(req.data(), count);
    }
    Request req{3};
};

TEST_F(HWMapTest, EmptyListingAddsTheTargetThenCreatesAndGrantsTheLun) {
    const std::string t = Target(0);
    ASSERT_EQ(Map(1), 0);

    // One trace holds log lines, service calls and record calls in the order they happened. The
    // target is stored under 115 as soon as it is added, before the device path is read, while 114
    // and the status wait for the grant. A fault in between therefore leaves 115 written and 114
    // absent.
    EXPECT_THAT(
        Steps(kFn),
        ElementsAre(
            Log(0, kFn, "Client IQN[" + kClientIQN + "]"), Log(0, kFn, "Target IQN[" + t + "]."),
            "svc.ListLuns(llt, -h " + kHostName + " -llt -ti " + t + ")",
            Log(0, kFn, "Target[" + t + "] doesn't exist. Adding.."), "svc.AddTarget(" + t + ")",
            Log(0, kFn, "SCSI target[" + t + "] added successfully."),
            "snap0.setMetadata(115," + t + ")", "snap0.getMappedSnapDevice",
            "svc.CreateLun(" + t + ",2," + Props(t, "/dev/array/snap0") + ")",
            Log(0, kFn, "LUN Serial Num[SN1], LUN Num[1]"),
            "svc.MapHost(" + t + ",1," + kClientIQN + ")",
            "snap0.setMetadata(114,1|SN1|" + kClientIQN + ")", "snap0.setSnapStatus(9)"));
    EXPECT_EQ(Service().callsOf("AddTarget").at(0).alias, "");
    // With no preset serial or number, the LUN's identity comes from the service's answer, here
    // SN1 and 1.
    EXPECT_EQ(Service().callsOf("CreateLun").at(0).presetSerial, "");
    EXPECT_EQ(Service().callsOf("CreateLun").at(0).presetLunNum, -1);
    // The length offered is one less than the 1024-byte buffer, leaving room for a terminator.
    EXPECT_THAT(req[0].mappedDeviceLengths, ElementsAre(1023));
    ExpectStandardHeaders();
}

TEST_F(HWMapTest, CountOfZeroOrLessResolvesTheClientAndMapsNothing) {
    for (int count : {0, -1}) {
        Service().calls.clear();
        // Both counts run on the same request, so what the first pass logged must go before the
        // second is checked.
        req[0].logs.clear();
        EXPECT_EQ(Map(count), 0);
        EXPECT_THAT(req[0].logs, ElementsAre(LogLine{0, kFn, "Client IQN[" + kClientIQN + "]"}));
        EXPECT_THAT(Service().calls, IsEmpty());
    }
}

// The first record meets the listing; the second always finds an empty one, so
// every case also shows whether processing goes on after the first.
struct ListingCase {
    const char* name;
    std::vector<std::string> lines;
    int result;
    // Service calls of both records together, in order.
    std::vector<std::string> ops;
    MetadataWrites firstMetadata;
    // Stays 11 when the first record reuses a LUN or is refused; a new LUN makes it 9.
    int firstStatus;
    // Has to appear somewhere among the first record's logs, not necessarily last.
    LogLine message;
};

// Serves to show that initiator names are matched with their case: a line holding this one counts
// as another initiator's.
const std::string kUpperClient = "IQN.2026-12.COM.EXAMPLE:MOUNT-HOST";
// The first record ends after its listing, because a reused LUN is neither created nor granted
// again. The other four calls belong to the second record.
const std::vector<std::string> kReused = {"ListLuns", "ListLuns", "AddTarget", "CreateLun",
                                          "MapHost"};
// Three calls for the first record, without AddTarget because its target exists, then the full
// four for the second.
const std::vector<std::string> kExtended = {"ListLuns",  "CreateLun", "MapHost", "ListLuns",
                                            "AddTarget", "CreateLun", "MapHost"};
// The 7 is the third field of the matching listing line. The serial and client parts stay empty,
// but both separators are kept.
const MetadataWrites kReusedLun7 = {{115, Target(0)}, {114, "7||"}};
const std::string kTwoLuns = "Target[" + Target(0) + "] already exists. No. of LUNs found[2]";
const std::string kOneLun = "Target[" + Target(0) + "] already exists. No. of LUNs found[1]";

LogLine Invalid(const std::string& line) {
    return {2, kFn, "Invalid lun format, lun='" + line + "'"};
}

// A line must split into exactly three fields, and one final separator adds none: x#client#7# has
// three and is accepted, a#b# has two and is refused. The field count is checked before the name,
// so four fields fail even for the client. Lines are read in order up to the first match: a broken
// line after the client's does no harm, one before it ends the run. The logged total counts the
// broken line too.
const ListingCase kListingCases[] = {
    {"ReusesTheClientsLun",
     {"a#iqn.other#3", "x#" + kClientIQN + "#7"},
     0,
     kReused,
     kReusedLun7,
     11,
     {0, kFn, kTwoLuns}},
    {"FinalSeparatorStillGivesThreeFields",
     {"x#" + kClientIQN + "#7#"},
     0,
     kReused,
     kReusedLun7,
     11,
     {0, kFn, kOneLun}},
    {"ClientLineBeforeAnInvalidOne",
     {"x#" + kClientIQN + "#7", "broken"},
     0,
     kReused,
     kReusedLun7,
     11,
     {0, kFn, kTwoLuns}},
    {"OtherInitiatorsOnlyGetANewLunInTheTarget",
     {"x#iqn.other#3"},
     0,
     kExtended,
     NewLunMetadata(0, 1),
     9,
     {0, kFn, kOneLun}},
    {"ClientComparedWithItsCase",
     {"x#" + kUpperClient + "#7"},
     0,
     kExtended,
     NewLunMetadata(0, 1),
     9,
     {0, kFn, kOneLun}},
    {"TwoFields", {"a#b", "x#" + kClientIQN + "#7"}, -1, {"ListLuns"}, {}, 11, Invalid("a#b")},
    {"TwoFieldsAndFinalSeparator",
     {"a#b#", "x#" + kClientIQN + "#7"},
     -1,
     {"ListLuns"},
     {},
     11,
     Invalid("a#b#")},
    {"FourFields",
     {"x#" + kClientIQN + "#7#d"},
     -1,
     {"ListLuns"},
     {},
     11,
     Invalid("x#" + kClientIQN + "#7#d")},
    {"EmptyLine", {"", "x#" + kClientIQN + "#7"}, -1, {"ListLuns"}, {}, 11, Invalid("")},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ListingCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class HWMapListingTest : public HWMapTest, public testing::WithParamInterface<ListingCase> {};

TEST_P(HWMapListingTest, DecidesBetweenReuseNewLunAndRefusal) {
    const ListingCase& c = GetParam();
    Service().listings.push_back(c.lines);

    EXPECT_EQ(Map(2), c.result);

    EXPECT_THAT(Service().ops(), ElementsAreArray(c.ops));
    EXPECT_THAT(req[0].metadataWrites, ElementsAreArray(c.firstMetadata));
    EXPECT_EQ(req[0].status, c.firstStatus);
    EXPECT_THAT(req[0].logs, Contains(c.message));
    // Only an empty listing announces and adds a target.
    int adding = 0;
    // Messages for both records land here. With a reused first LUN the second record accounts for
    // one announcement and one AddTarget; a refused listing gives zero of each.
    for (const LogLine& l : req[0].logs)
        adding += l.text.find("doesn't exist. Adding..") != std::string::npos;
    EXPECT_EQ(adding, static_cast<int>(Service().callsOf("AddTarget").size()));
    if (c.result == 0) {
        EXPECT_EQ(req[1].status, KSSO::SnapMapped);
        EXPECT_EQ(req[1].metadata[115], Target(1));
    } else {
        EXPECT_THAT(req[1].calls, IsEmpty());
    }
}

// Case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Listings, HWMapListingTest, testing::ValuesIn(kListingCases),
                         [](const testing::TestParamInfo<ListingCase>& i) { return i.param.name; });

// Each step of the second of three records fails in turn: the first stays
// mapped, the second keeps what was done before the failing step, the third
// is never visited.
struct FaultCase {
    const char* name;
    // Runs in the test body after SetUp. Call indexes start at 0, so failCall with 1 hits the
    // second record, the first having used call 0.
    std::function<void(Request&)> inject;
    std::string message;
    MetadataWrites secondMetadata;
    std::vector<std::string> ops;
};

// Must be defined above kFaultCases: Then reads it while that table is being initialized, and
// objects in one source file are initialized in order of definition.
const std::vector<std::string> kFirstMapped = {"ListLuns", "AddTarget", "CreateLun", "MapHost"};

// Puts the first record's four successful calls in front, so Then({"ListLuns"}) is five calls
// ending at the second record's listing.
std::vector<std::string> Then(std::vector<std::string> ops) {
    ops.insert(ops.begin(), kFirstMapped.begin(), kFirstMapped.end());
    return ops;
}

// Ordered by how far the second record gets. Once AddTarget succeeds 115 stays written, whatever
// fails later; 114 never appears, since it follows the grant. The grant message names LUN 2
// because the first record took 1.
const FaultCase kFaultCases[] = {
    {"Listing",
     [](Request&) { Service().failCall("ListLuns", 1); },
     "Failed to list luns for target[" + Target(1) + "]. " + kRefused,
     {},
     Then({"ListLuns"})},
    {"AddTarget",
     [](Request&) { Service().failCall("AddTarget", 1); },
     "Failed to add target[" + Target(1) + "]. " + kRefused,
     {},
     Then({"ListLuns", "AddTarget"})},
    {"MappedDevice",
     [](Request& r) { r[1].mappedDeviceAnswer = 1; },
     "Failed to get mapped snap device.",
     {{115, Target(1)}},
     Then({"ListLuns", "AddTarget"})},
    {"CreateLun",
     [](Request&) { Service().failCall("CreateLun", 1); },
     "Failed to create LUN. " + kRefused,
     {{115, Target(1)}},
     Then({"ListLuns", "AddTarget", "CreateLun"})},
    {"Grant",
     [](Request&) { Service().failCall("MapHost", 1); },
     "Failed to map LUN to host, Lun Num[2], Target[" + Target(1) + "], Client IQN[" + kClientIQN +
         "]. " + kRefused,
     {{115, Target(1)}},
     Then({"ListLuns", "AddTarget", "CreateLun", "MapHost"})},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class HWMapFaultTest : public HWMapTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(HWMapFaultTest, StopsAtTheFailingRecordAndUndoesNothing) {
    const FaultCase& c = GetParam();
    c.inject(req);

    EXPECT_EQ(Map(3), -1);

    // The failure concerns the second record but is logged through the first.
    EXPECT_EQ(req[0].logs.back(), (LogLine{2, kFn, c.message}));
    EXPECT_THAT(Service().ops(), ElementsAreArray(c.ops));
    EXPECT_THAT(req[0].metadataWrites, ElementsAreArray(NewLunMetadata(0, 1)));
    EXPECT_THAT(req[1].metadataWrites, ElementsAreArray(c.secondMetadata));
    EXPECT_THAT(Statuses(req), ElementsAre(9, 11, 11));
    EXPECT_THAT(req[2].calls, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Steps, HWMapFaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST_F(HWMapTest, NoClientIQNTouchesNothing) {
    Config().clients.erase(kMountHostId);

    // A missing client gives 1, unlike the -1 of a record that fails, and is found before any
    // record is handled.
    EXPECT_EQ(Map(3), 1);

    EXPECT_EQ(req[0].logs.back(), (LogLine{2, kFn, "Failed to find ClientIQN for map operation."}));
    EXPECT_THAT(Service().calls, IsEmpty());
    EXPECT_THAT(Statuses(req), ElementsAre(11, 11, 11));
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(req[i].metadataWrites, IsEmpty());
}

TEST_F(HWMapTest, UnterminatedDevicePathIsReadWithinTheBuffer) {
    // Fills all 1024 bytes and leaves the length alone, so neither a terminator nor the reported
    // length marks the end. The expected path is exactly 1024 characters, the size of the buffer.
    req[0].getMappedSnapDeviceHook = [](char* buf, short*) {
        std::fill(buf, buf + 1024, 'd');
        return 0;
    };

    ASSERT_EQ(Map(1), 0);

    EXPECT_EQ(Service().callsOf("CreateLun").at(0).props, Props(Target(0), std::string(1024, 'd')));
}

}  // namespace
