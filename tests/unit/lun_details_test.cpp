// Reading a snapshot's LUN details back from its UUID, its two metadata values
// and the SCSI server host's client record, including hosts that lie about
// lengths (run under ASan: none of these may touch memory past a buffer).
#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "KSSnapSCSIServerUtils.h"

using namespace fakes;
using ::testing::ElementsAre;

namespace {

// Runs ParseSCSILunDetails on a fake snapshot record and a fake client configuration, then checks
// the parsed fields, the log lines and the buffer lengths offered to the host. The other fixtures
// build on LunDetailsTest, whose SetUp leaves a record that parses successfully; a test then
// spoils one input and parses again. Parameterised suites cover the property string, the failures
// in both modes and the port, while the last fixture replaces the fake's metadata answers with
// scripted ones. Configuration and journal are shared through global accessors, so a loop that
// breaks a client record has to put it back.
const char* const kFn = "KSSnapSCSIServerUtils::ParseSCSILunDetails";
const char* const kNoTargetIqn = "Failed to get Target IQN Metadata - SM_MDT_SCSI_TARGET_IQN.";
const char* const kNoLunProps = "Failed to get LUN properties Metadata - SM_MDT_SCSI_LUN_PROP.";
// Joins the two fakes: the record answers this id and Config().clients holds the client record
// under it. It is unrelated to the LUN number 7 in the property string.
constexpr int kServerHostId = 7;

// A well-behaved snapshot record of a LUN mapped by the target side.
void Configure(FakeSnapInfo& snap) {
    snap.uuid = "uuid-1";
    snap.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kServerHostId;
    snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = "iqn.t";
    // The bars separate LUN number, serial and initiator, so this gives LunNum 7, LunSerialNum
    // "S1" and InitiatorIQN "iqn.q".
    snap.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = "7|S1|iqn.q";
}

// Keeps the order of the reads and any repeats, so a whole regrow sequence can be compared, such
// as 4095 then 5001. An empty result means the key was not read at all.
std::vector<int> OfferedLengths(const FakeSnapInfo& snap, int key) {
    std::vector<int> out;
    for (const auto& r : snap.metadataReads)
        if (r.key == key)
            out.push_back(r.len);
    return out;
}

class LunDetailsTest : public FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        Configure(snap);
        // The defaults of FakeClient answer the host name "storage-a.example" and port 3260 that
        // the tests expect.
        Config().clients[kServerHostId] = FakeClient{};
    }
    // The strict flag decides whether a missing target IQN or property string ends the parse with
    // false or is only logged.
    bool Parse(bool strict) { return ParseSCSILunDetails(&snap, details, strict); }

    FakeSnapInfo snap;
    SnapSCSILUNDetails details;
};

TEST_F(LunDetailsTest, FillsEveryFieldAndLogsTheParsedDetails) {
    ASSERT_TRUE(Parse(true));

    // Stays empty even for a complete record; the initiator from the property string goes to
    // InitiatorIQN instead.
    EXPECT_EQ(details.ClientIQN, "");
    EXPECT_EQ(details.TgtHostName, "storage-a.example");
    EXPECT_EQ(details.TgtIQN, "iqn.t");
    EXPECT_EQ(details.LunSerialNum, "S1");
    EXPECT_EQ(details.SnapUUID, "uuid-1");
    EXPECT_EQ(details.LunNum, 7);
    EXPECT_EQ(details.ScsiPort, "3260");
    EXPECT_EQ(details.InitiatorIQN, "iqn.q");
    EXPECT_THAT(snap.logs,
                ElementsAre(LogLine{0, kFn,
                                    "Parsed Lun details : { ClientIQN [], TgtHostName "
                                    "[storage-a.example], TgtIQN [iqn.t], LunSerialNum [S1], "
                                    "SnapUUID [uuid-1], LunNum [7], ScsiPort [3260], "
                                    "InitiatorIQN [iqn.q] }"}));

    // One entry per list shows that a value fitting the first offer is read once, without a
    // probing call for its size.
    EXPECT_EQ(snap.uuidLengths, std::vector<int>{1023});
    EXPECT_EQ(OfferedLengths(snap, KSSO::SM_MDT_SCSI_TARGET_IQN), std::vector<int>{4095});
    EXPECT_EQ(OfferedLengths(snap, KSSO::SM_MDT_SCSI_LUN_PROP), std::vector<int>{4095});
    // Key 115 is the target IQN, 114 the LUN properties and 28 the SCSI server host id. The
    // failure tests below lean on this order: a step that ends the parse leaves the later calls
    // out.
    EXPECT_THAT(snap.calls, ElementsAre("getSnapUUID", "getMetadata(115)", "getMetadata(114)",
                                        "getValue(28)", ::testing::StartsWith("logMessage(0,")));
    // The reader writes nothing back to the host.
    EXPECT_TRUE(snap.metadataWrites.empty());
    EXPECT_TRUE(snap.statusWrites.empty());

    // The SCSI server host's client record is built from its id and released
    // before the details are logged.
    auto& j = Journal();
    auto made = std::find(j.begin(), j.end(), "cfg.KSClient(7)");
    auto gone = std::find(j.begin(), j.end(), "cfg.~KSClient(7)");
    // rfind from position 0 can only match at the start, so this finds the entry by its prefix
    // whatever message text follows.
    auto logged = std::find_if(j.begin(), j.end(), [](const std::string& e) {
        return e.rfind("snap.logMessage(0,", 0) == 0;
    });
    // find returns end() for a missing entry, so this one needs its own check. A missing release
    // is caught by the last comparison, since end() is not less than any other position.
    ASSERT_NE(made, j.end());
    EXPECT_LT(made, gone);
    EXPECT_LT(gone, logged);
}

// ---- the LUN property string ----

struct PropsCase {
    // Becomes the suffix of the test name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::string value;
    int lunNum;
    std::string serial;
    std::string initiator;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the bytes of the struct.
void PrintTo(const PropsCase& c, std::ostream* os) {
    *os << c.name;
}

class LunPropertiesTest : public LunDetailsTest, public ::testing::WithParamInterface<PropsCase> {};

// The serial is the second field whenever there is one, but the initiator is taken only from a
// string of exactly three fields: "7|S1|a|b" splits into four and leaves it empty, while the
// serial is still "S1".
TEST_P(LunPropertiesTest, SplitsAtEveryBarAndParsesTheLunNumberLeniently) {
    snap.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = GetParam().value;
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.LunNum, GetParam().lunNum);
    EXPECT_EQ(details.LunSerialNum, GetParam().serial);
    EXPECT_EQ(details.InitiatorIQN, GetParam().initiator);
    EXPECT_EQ(snap.logs.size(), 1u);  // only the parsed details: nothing is reported
}

// The number is read from the start of its field: blanks, then one sign, then digits up to the
// first other character, so "12ab" gives 12. Without a digit in that place the result is 0, as for
// "- 3", and a number outside the range of int is capped at the nearer limit.
INSTANTIATE_TEST_SUITE_P(
    Values, LunPropertiesTest,
    ::testing::Values(PropsCase{"AllThreeFields", "7|S1|q", 7, "S1", "q"},
                      // an existing grant reused as found
                      PropsCase{"EmptySerialAndInitiator", "7||", 7, "", ""},
                      PropsCase{"NoInitiatorField", "7|S1", 7, "S1", ""},
                      PropsCase{"FourFieldsGiveNoInitiator", "7|S1|a|b", 7, "S1", ""},
                      PropsCase{"EmptyInitiator", "7|S1|", 7, "S1", ""},
                      PropsCase{"OnlyTheLunNumber", "7", 7, "", ""},
                      PropsCase{"LettersForTheLunReadAsZero", "x|S1|q", 0, "S1", "q"},
                      PropsCase{"EmptyLunReadsAsZero", "|S1|q", 0, "S1", "q"},
                      PropsCase{"BlanksAndPlusBeforeTheLun", " \t+12|S1|q", 12, "S1", "q"},
                      PropsCase{"NegativeLun", "-3|S1|q", -3, "S1", "q"},
                      PropsCase{"LettersAfterTheLunDigits", "12ab|S1|q", 12, "S1", "q"},
                      PropsCase{"BlankAfterTheSignReadsAsZero", "- 3|S1|q", 0, "S1", "q"},
                      PropsCase{"LunAboveIntMaxIsCapped", "99999999999|S1|q", INT_MAX, "S1", "q"},
                      PropsCase{"LunBelowIntMinIsCapped", "-99999999999|S1|q", INT_MIN, "S1", "q"}),
    [](const ::testing::TestParamInfo<PropsCase>& i) { return i.param.name; });

// ---- failures, strict and lenient ----

class LunDetailsStrictnessTest : public LunDetailsTest,
                                 public ::testing::WithParamInterface<bool> {};

// The UUID is needed in both modes, and the empty read list shows that the parse ends before it
// asks for metadata.
TEST_P(LunDetailsStrictnessTest, UnreadableUuidFailsBeforeAnyMetadataRead) {
    snap.uuidAnswer = 1;
    EXPECT_FALSE(Parse(GetParam()));
    EXPECT_THAT(snap.logs, ElementsAre(LogLine{2, kFn, "Failed to get Snap UUID."}));
    EXPECT_TRUE(snap.metadataReads.empty());
}

// Only the answer code counts for the UUID. An empty target IQN or property string is treated as
// missing instead.
TEST_P(LunDetailsStrictnessTest, EmptyUuidIsAccepted) {
    snap.uuid = "";
    EXPECT_TRUE(Parse(GetParam()));
    EXPECT_EQ(details.SnapUUID, "");
}

// A record without a host id and a client that refuses its host name end in the same message, and
// lenient mode does not excuse either.
TEST_P(LunDetailsStrictnessTest, MissingServerHostNameFailsTheParse) {
    for (bool unknownClient : {false, true}) {
        SCOPED_TRACE(unknownClient ? "no client record" : "host name refused");
        // A new record per round keeps the log of one round out of the next. SetUp configures only
        // the fixture's own record, so this one needs its own call.
        FakeSnapInfo s;
        Configure(s);
        if (unknownClient)
            s.values.erase(KSSO::GET_SCSI_SERVER_MNT_HOST_ID);
        else
            Config().clients[kServerHostId].hostnameAnswer = 1;
        SnapSCSILUNDetails d;
        EXPECT_FALSE(ParseSCSILunDetails(&s, d, GetParam()));
        EXPECT_THAT(s.logs, ElementsAre(LogLine{2, kFn, "Failed to get Target Host Name."}));
        // Undoes the refusal set in the first round, so that the second round fails for the
        // missing id alone.
        Config().clients[kServerHostId] = FakeClient{};
    }
}

// No value and an empty value are handled alike. Strict mode stops at the error; lenient mode logs
// the same line, leaves TgtIQN empty and fills in the rest.
TEST_P(LunDetailsStrictnessTest, MissingOrEmptyTargetIqn) {
    const bool strict = GetParam();
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty value" : "no value");
        FakeSnapInfo s;
        Configure(s);
        if (present)
            s.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = "";
        else
            s.metadata.erase(KSSO::SM_MDT_SCSI_TARGET_IQN);
        SnapSCSILUNDetails d;
        bool ok = ParseSCSILunDetails(&s, d, strict);

        ASSERT_FALSE(s.logs.empty());
        EXPECT_EQ(s.logs[0], (LogLine{2, kFn, kNoTargetIqn}));
        EXPECT_EQ(d.TgtIQN, "");
        if (strict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(s.logs.size(), 1u);
            // The properties are read after the target IQN, so no offer for them proves that
            // strict mode returned at once.
            EXPECT_TRUE(OfferedLengths(s, KSSO::SM_MDT_SCSI_LUN_PROP).empty());
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(s.logs.size(), 2u);  // then the parsed details
            EXPECT_EQ(d.LunNum, 7);
            EXPECT_EQ(d.InitiatorIQN, "iqn.q");
            EXPECT_EQ(d.TgtHostName, "storage-a.example");
        }
    }
}

// Fails one step later than the test above, so the target IQN is already stored, even when a
// strict parse returns false.
TEST_P(LunDetailsStrictnessTest, MissingOrEmptyLunProperties) {
    const bool strict = GetParam();
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty value" : "no value");
        FakeSnapInfo s;
        Configure(s);
        if (present)
            s.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = "";
        else
            s.metadata.erase(KSSO::SM_MDT_SCSI_LUN_PROP);
        SnapSCSILUNDetails d;
        bool ok = ParseSCSILunDetails(&s, d, strict);

        ASSERT_FALSE(s.logs.empty());
        EXPECT_EQ(s.logs[0], (LogLine{2, kFn, kNoLunProps}));
        // A 0 here does not tell missing properties from a real LUN 0 or from text such as
        // "x|S1|q". Only the log line does.
        EXPECT_EQ(d.LunNum, 0);
        EXPECT_EQ(d.LunSerialNum, "");
        EXPECT_EQ(d.InitiatorIQN, "");
        EXPECT_EQ(d.TgtIQN, "iqn.t");
        if (strict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(s.logs.size(), 1u);
            // The server host id is read after the properties, so a strict failure must not get as
            // far as asking for it.
            EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "getValue(28)"), 0);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(s.logs.size(), 2u);
            EXPECT_EQ(d.TgtHostName, "storage-a.example");
        }
    }
}

// Bool() supplies false and true, so each test above runs once in either mode.
INSTANTIATE_TEST_SUITE_P(StrictAndLenient, LunDetailsStrictnessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // Without this generator the two runs would be named by index, 0 and
                             // 1.
                             return i.param ? "Strict" : "Lenient";
                         });

// The last two cases keep a usable port of 3260, so their empty result comes from the failed step
// and not from the number.
struct PortCase {
    const char* name;
    bool hasProperties;
    int answer;
    int port;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class ScsiPortTest : public LunDetailsTest, public ::testing::WithParamInterface<PortCase> {};

// The port is optional even in strict mode: zero, a negative number or a failed read gives an
// empty text and true, and the single log line is the usual one with the details.
TEST_P(ScsiPortTest, UnusablePortLeavesItEmptyAndStillSucceeds) {
    // A reference into the shared configuration, so the changes reach the parse without being
    // stored back.
    FakeClient& c = Config().clients[kServerHostId];
    c.hasProperties = GetParam().hasProperties;
    c.portAnswer = GetParam().answer;
    c.port = GetParam().port;
    EXPECT_TRUE(Parse(true));
    EXPECT_EQ(details.ScsiPort, "");
    EXPECT_EQ(snap.logs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ports, ScsiPortTest,
                         ::testing::Values(PortCase{"Zero", true, 0, 0},
                                           PortCase{"Negative", true, 0, -1},
                                           PortCase{"ReadFails", true, 1, 3260},
                                           PortCase{"NoProperties", false, 0, 3260}),
                         [](const ::testing::TestParamInfo<PortCase>& i) { return i.param.name; });

// ---- the metadata reading protocol against hostile hosts ----

// A host whose target-IQN reads follow a script, one step per read; the LUN
// properties are answered plainly.
class HostileHostTest : public LunDetailsTest {
protected:
    using Step = std::function<int(char* buf, short* len)>;
    // Starts again at the first step, so one test can script several parses. The hook keeps a
    // pointer to the fixture, which holds because the record storing the hook is a member of that
    // fixture.
    void Script(std::vector<Step> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        snap.getMetadataHook = [this](int key, char* buf, short* len) {
            if (key != KSSO::SM_MDT_SCSI_TARGET_IQN) {
                std::strcpy(buf, "7|S1|iqn.q");
                return 0;
            }
            // ADD_FAILURE records the extra read but does not return, so the next line tests the
            // bound again and answers 1, which ends the reading instead of indexing past the
            // script.
            if (next_ >= steps_.size())
                ADD_FAILURE() << "more target IQN reads than scripted";
            return next_ < steps_.size() ? steps_[next_++](buf, len) : 1;
        };
    }
    // Asks for a larger buffer by writing the wanted size to len and leaves the buffer alone. The
    // size is a short, so a script can also ask for zero or a negative one.
    static Step TooSmall(short needed) {
        return [needed](char*, short* len) {
            *len = needed;
            return KSSO::SM_MDT_BUFFER_TOO_SMALL;
        };
    }
    // Fills the whole offer with 'v' and adds a terminator past it, as a host
    // whose "size needed" does not count the terminator would.
    static Step FillAndTerminate() {
        // Writes one byte more than was offered: for an offer of 6000 the terminator lands at
        // index 6000, so the buffer must hold 6001 bytes.
        return [](char* buf, short* len) {
            std::memset(buf, 'v', static_cast<size_t>(*len));
            buf[*len] = '\0';
            return 0;
        };
    }
    // Fills the whole offer with no terminator, then claims a longer value.
    static Step FillUnterminatedAndLie() {
        // A reader that took the returned length of 32767 at its word, or searched for a
        // terminator without a bound, would run past the buffer.
        return [](char* buf, short* len) {
            std::memset(buf, 'v', static_cast<size_t>(*len));
            *len = SHRT_MAX;
            return 0;
        };
    }
    std::vector<int> TargetIqnOffers() const {
        return OfferedLengths(snap, KSSO::SM_MDT_SCSI_TARGET_IQN);
    }
    // Parses strictly, so the one expected log line is the error. The log must be empty on entry,
    // which is why a looping test clears it.
    void ExpectTargetIqnMissing() {
        EXPECT_FALSE(Parse(true));
        EXPECT_THAT(snap.logTexts(), ElementsAre(kNoTargetIqn));
    }

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

// The value of 5000 characters needs 5001 bytes with its terminator, which exceeds the first offer
// of 4095, so the second offer is 5001.
TEST_F(HostileHostTest, WellBehavedHostGetsOneRegrowToTheSizeItAsks) {
    // The fake counts the terminator in the size it reports.
    snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = std::string(5000, 't');
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN, std::string(5000, 't'));
    EXPECT_EQ(TargetIqnOffers(), (std::vector<int>{4095, 5001}));
}

// The offer is exactly the 6000 asked for, yet all 6000 characters survive and the extra
// terminator stays inside the allocation.
TEST_F(HostileHostTest, RegrownBufferHasRoomForATerminatorPastTheSizeAsked) {
    Script({TooSmall(6000), FillAndTerminate()});
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN, std::string(6000, 'v'));
    EXPECT_EQ(TargetIqnOffers(), (std::vector<int>{4095, 6000}));
}

// The offer is 32767 and the terminator goes to index 32767, so the allocation is 32768 bytes, a
// size that no longer fits in a short.
TEST_F(HostileHostTest, ValueAtTheSixteenBitLimitIsRead) {
    Script({TooSmall(SHRT_MAX), FillAndTerminate()});
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN.size(), static_cast<size_t>(SHRT_MAX));
    EXPECT_EQ(TargetIqnOffers(), (std::vector<int>{4095, SHRT_MAX}));
}

TEST_F(HostileHostTest, ValueTooLongToReportInSixteenBitsIsMissing) {
    // 32767 bytes and a terminator: the size the fake reports wraps negative.
    snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = std::string(SHRT_MAX, 't');
    // 32768 becomes -32768 in a short. The reader takes that as no value and makes no second
    // offer.
    ExpectTargetIqnMissing();
    EXPECT_EQ(TargetIqnOffers(), std::vector<int>{4095});
}

TEST_F(HostileHostTest, UnterminatedValueIsReadNoFurtherThanTheBuffer) {
    Script({FillUnterminatedAndLie()});
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN, std::string(4095, 'v'));

    // The reads and the details are cleared so that nothing from the first parse can pass for a
    // result of the second.
    snap.metadataReads.clear();
    details = SnapSCSILUNDetails{};
    // The 100 asked for is less than the 4095 already offered, and the new offer still follows it,
    // so the value ends at 100 characters.
    Script({TooSmall(100), FillUnterminatedAndLie()});
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN, std::string(100, 'v'));
}

// The UUID goes through its own call with an offer of 1023, and the same rule holds: the text ends
// at the offer, whatever length the host returns.
TEST_F(HostileHostTest, UnterminatedUuidIsReadNoFurtherThanTheBuffer) {
    snap.getSnapUUIDHook = [](char* buf, short* len) {
        std::memset(buf, 'u', static_cast<size_t>(*len));
        *len = SHRT_MAX;
        return 0;
    };
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.SnapUUID, std::string(1023, 'u'));
}

// The limit is four reads in all, the first and three regrows, after which the value counts as
// missing. A fifth read would run off the script and fail the test.
TEST_F(HostileHostTest, HostThatAlwaysAnswersTooSmallGetsFourReads) {
    Script({TooSmall(5000), TooSmall(5000), TooSmall(5000), TooSmall(5000)});
    ExpectTargetIqnMissing();
    EXPECT_EQ(TargetIqnOffers(), (std::vector<int>{4095, 5000, 5000, 5000}));
}

// The other side of that limit: an answer on the last permitted read still counts. Each offer is
// the size asked for by the read before it.
TEST_F(HostileHostTest, ValueOnTheFourthReadIsUsed) {
    Script({TooSmall(100), TooSmall(200), TooSmall(300), FillAndTerminate()});
    ASSERT_TRUE(Parse(true));
    EXPECT_EQ(details.TgtIQN, std::string(300, 'v'));
    EXPECT_EQ(TargetIqnOffers(), (std::vector<int>{4095, 100, 200, 300}));
}

// Zero and negative sizes end the reading after the first offer, although three more reads would
// be allowed.
TEST_F(HostileHostTest, SizeThatNoBufferCanMeetEndsTheRead) {
    for (short needed : {short{0}, short{-1}, short{SHRT_MIN}}) {
        SCOPED_TRACE(needed);
        snap.logs.clear();
        snap.metadataReads.clear();
        Script({TooSmall(needed)});
        ExpectTargetIqnMissing();
        EXPECT_EQ(TargetIqnOffers(), std::vector<int>{4095});
    }
}

// The buffer holds a plausible IQN, but the answer is neither 0 nor the too-small code, so the
// text is ignored.
TEST_F(HostileHostTest, AnyOtherAnswerIsNoValue) {
    Script({[](char* buf, short*) {
        std::strcpy(buf, "iqn.t");
        return 3;
    }});
    ExpectTargetIqnMissing();
}

}  // namespace
