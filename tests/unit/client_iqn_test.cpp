// Resolving the mount host's initiator IQN from its three sources, and
// removing a target from the initiator's node database.
#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "FakeWorld.h"
#include "KSSnapSCSIServerUtils.h"

using namespace fakes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Expected log lines are compared whole, this function name included, so renaming the function
// fails these tests.
const char* const kFn = "KSSnapSCSIServerUtils::GetClientIQN";
constexpr int kMountHostId = 5;
// Must match the text the fake configuration notes for the key that SetRegistry fills. With a
// stale text here, the checks that the registry was not read would pass for nothing.
const char* const kRegistryRead = "getString(ClientCore,sSCSIServerClientIQN)";

// Compares whole entries, so "KSClient(5)" does not match "~KSClient(5)" and the two can be
// checked apart.
bool ConfigCalled(const std::string& call) {
    const auto& c = Config().calls;
    return std::find(c.begin(), c.end(), call) != c.end();
}

class ClientIqnTest : public FakeWorldTest {
protected:
    // The snapshot's mount host id and the key of the client entry must be the same number, or the
    // lookup would miss the client that the tests fill in.
    void SetUp() override {
        FakeWorldTest::SetUp();
        snap.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
        Config().clients[kMountHostId] = FakeClient{};
    }
    FakeClient& client() { return Config().clients[kMountHostId]; }
    void SetRegistry(const std::string& iqn) {
        Config().strings[{"ClientCore", "sSCSIServerClientIQN"}] = iqn;
    }

    FakeSnapInfo snap;
    std::string iqn;
};

// One row fills all three sources at once and states which of the later two may be asked, so a
// wrong order shows even where the resulting IQN would be right.
struct SourceCase {
    const char* name;
    std::string devsnapIQN;
    int hostAnswer;
    std::string hostIQN;                  // written with its length; "" reports length 0
    std::optional<std::string> registry;  // absent: no such value
    bool ok;
    std::string iqn;
    std::vector<LogLine> logs;
    bool hostAsked;
    bool registryAsked;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the struct's raw
// bytes.
void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientIqnSourceTest : public ClientIqnTest,
                            public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ClientIqnSourceTest, TakesTheFirstSourceThatGivesAnIqn) {
    const SourceCase& c = GetParam();
    client().devsnapIQN = c.devsnapIQN;
    snap.clientInitiatorAnswer = c.hostAnswer;
    snap.clientInitiatorIQN = c.hostIQN;
    // An absent value stays unset, which keeps "no such value" apart from a value that is present
    // but empty.
    if (c.registry)
        SetRegistry(*c.registry);

    EXPECT_EQ(GetClientIQN(&snap, iqn), c.ok);
    EXPECT_EQ(iqn, c.iqn);
    EXPECT_EQ(snap.logs, c.logs);
    // The list checks two things: the host is asked at most once, and it is offered a length of
    // 1024.
    EXPECT_EQ(snap.clientInitiatorLengths,
              c.hostAsked ? std::vector<int>{1024} : std::vector<int>{});
    EXPECT_EQ(ConfigCalled(kRegistryRead), c.registryAsked);
    // Holds for the failing rows too: an early return must still release what it created.
    EXPECT_EQ(Config().platformInfosCreated, Config().platformInfosDestroyed);
    EXPECT_TRUE(ConfigCalled("KSClient(5)"));
    EXPECT_TRUE(ConfigCalled("~KSClient(5)"));
}

const LogLine kNoIqn{3, kFn, "No Client IQN found to map LUNs."};

// The rows take away one source after another. In HostRefuses the host answers 1, which ends the
// search with an error although the registry holds "iqn.reg"; only a successful answer of length 0
// leads on to the registry. The row names become test names, so they must be unique and free of
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Sources, ClientIqnSourceTest,
    ::testing::Values(
        SourceCase{"ClientPropertiesFirst",
                   "iqn.dev",
                   0,
                   "iqn.host",
                   "iqn.reg",
                   true,
                   "iqn.dev",
                   {},
                   false,
                   false},
        SourceCase{"HostRecordBeforeRegistry",
                   "",
                   0,
                   "iqn.host",
                   "iqn.reg",
                   true,
                   "iqn.host",
                   {},
                   true,
                   false},
        SourceCase{
            "RegistryWhenHostHasNone", "", 0, "", "iqn.reg", true, "iqn.reg", {}, true, true},
        SourceCase{"NoRegistryValue", "", 0, "", std::nullopt, false, "", {kNoIqn}, true, true},
        SourceCase{"EmptyRegistryValue", "", 0, "", "", false, "", {kNoIqn}, true, true},
        SourceCase{"HostRefuses",
                   "",
                   1,
                   "iqn.host",
                   "iqn.reg",
                   false,
                   "",
                   {LogLine{2, kFn, "Failed to get client IQN."}},
                   true,
                   false}),
    [](const ::testing::TestParamInfo<SourceCase>& i) { return i.param.name; });

// An IQN is set as well, so the failure can only come from the missing properties; the host is
// then not asked as a fallback.
TEST_F(ClientIqnTest, NoClientPropertiesFails) {
    client().hasProperties = false;
    client().devsnapIQN = "iqn.dev";
    EXPECT_FALSE(GetClientIQN(&snap, iqn));
    EXPECT_THAT(snap.logs,
                ElementsAre(LogLine{2, kFn, "Failed to get client properties for host id [5]."}));
    EXPECT_THAT(snap.clientInitiatorLengths, IsEmpty());
}

// Widening the id must keep its sign: a 32-bit -2 extended with zeros would become 4294967294 and
// miss this client entry.
TEST_F(ClientIqnTest, ClientIdIsSignExtended) {
    snap.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = -2;
    Config().clients[-2].devsnapIQN = "iqn.dev";
    EXPECT_TRUE(GetClientIQN(&snap, iqn));
    EXPECT_TRUE(ConfigCalled("KSClient(-2)"));
}

TEST_F(ClientIqnTest, RegistryIsAskedOnlyForALengthOfZero) {
    // The host answers with a length but writes no text: it has spoken, so
    // the registry is not consulted.
    SetRegistry("iqn.reg");
    // Failure is expected, so the buffer must be empty before the call; leftover bytes in it would
    // be taken for an IQN.
    snap.getClientInitiatorIQNHook = [](char*, int* len) {
        *len = 5;
        return 0;
    };
    EXPECT_FALSE(GetClientIQN(&snap, iqn));
    EXPECT_THAT(snap.logs, ElementsAre(kNoIqn));
    EXPECT_FALSE(ConfigCalled(kRegistryRead));
}

TEST_F(ClientIqnTest, UnterminatedHostIqnIsReadNoFurtherThanTheBuffer) {
    // The reported length equals the buffer, exceeds it or is negative, and the result is the same
    // 1024 characters each time, so it must not be used as the text's length.
    for (int reported : {1024, INT_MAX, -1}) {
        SCOPED_TRACE(reported);
        snap.getClientInitiatorIQNHook = [reported](char* buf, int* len) {
            // Fills the whole offered length and leaves no terminator.
            std::memset(buf, 'q', static_cast<size_t>(*len));
            *len = reported;
            return 0;
        };
        // Otherwise the previous round's result could satisfy the check.
        iqn.clear();
        EXPECT_TRUE(GetClientIQN(&snap, iqn));
        EXPECT_EQ(iqn, std::string(1024, 'q'));
    }
}

// ---- the initiator's node database ----

TEST_F(FakeWorldTest, DeletingFromTheNodeDatabaseWithoutAnInitiatorSucceeds) {
    // Having no initiator counts as success, with nothing passed on.
    EXPECT_TRUE(deleteiSCSIIQNFromiSCSIAdmDb(nullptr, "host-a", "iqn.t"));
    EXPECT_THAT(Initiator().calls, IsEmpty());
}

TEST_F(FakeWorldTest, DeletingFromTheNodeDatabaseAnswersAsTheInitiatorDoes) {
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    ASSERT_NE(initiator, nullptr);
    // Only the first deletion fails. Two recorded calls for two requests show that the refusal is
    // handed back without a retry and does not affect the next one.
    Initiator().failFirst("DeleteiSCSIIQNFromiSCSIAdmDb", 1);

    EXPECT_FALSE(deleteiSCSIIQNFromiSCSIAdmDb(initiator.get(), "host-a", "iqn.t"));
    EXPECT_TRUE(deleteiSCSIIQNFromiSCSIAdmDb(initiator.get(), "host-b", "iqn.u"));
    ASSERT_EQ(Initiator().calls.size(), 2u);
    EXPECT_EQ(Initiator().calls[0].op, "DeleteiSCSIIQNFromiSCSIAdmDb");
    EXPECT_EQ(Initiator().calls[0].first, "host-a");
    EXPECT_EQ(Initiator().calls[0].second, "iqn.t");
    EXPECT_EQ(Initiator().calls[1].first, "host-b");
    EXPECT_EQ(Initiator().calls[1].second, "iqn.u");
}

}  // namespace
