// The local initiator refresh and the cleanup after a failed teardown.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "KSSnapSCSIServerUtils.h"

using namespace fakes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// What FakeOSUtil answers when a test leaves localIQN alone.
const char* const kLocalIQN = "iqn.2026-12.com.example:mount-host";

class InitiatorRefreshTest : public FakeWorldTest {
protected:
    FakeSnapInfo snap{"snap0"};
    FakeOSUtil os;
};

TEST_F(InitiatorRefreshTest, PassesTheLocalIQNAndTheDevicesInOrderWithEndMarkers) {
    // The devices are deliberately unsorted, so sorting them on the way to the refresh would fail
    // the order check below.
    EXPECT_TRUE(GetLocalIQNAndRefresh(&snap, &os, {"/dev/sdc", "/dev/sdb", "/dev/sdd"}));

    EXPECT_THAT(os.localIQNCalls, ElementsAre(0));
    // One less than the 1024 bytes of the buffer, which keeps a place for the terminator.
    EXPECT_THAT(os.localIQNLengths, ElementsAre(1023));
    ASSERT_EQ(os.refreshes.size(), 1u);
    const FakeOSUtil::Refresh& r = os.refreshes[0];
    EXPECT_EQ(r.reserved, 0);
    EXPECT_THAT(r.initiators, ElementsAre(kLocalIQN));
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdc", "/dev/sdb", "/dev/sdd"));
    // The refresh takes two bare pointer arrays and no counts, so the end marker is the one sign
    // of where each list stops.
    EXPECT_TRUE(r.initiatorsTerminated);
    EXPECT_TRUE(r.devicesTerminated);
    EXPECT_THAT(snap.texts, IsEmpty());
}

TEST_F(InitiatorRefreshTest, EmptyDeviceListStillHasItsEndMarker) {
    EXPECT_TRUE(GetLocalIQNAndRefresh(&snap, &os, {}));
    ASSERT_EQ(os.refreshes.size(), 1u);
    EXPECT_THAT(os.refreshes[0].devices, IsEmpty());
    EXPECT_TRUE(os.refreshes[0].devicesTerminated);
    EXPECT_THAT(os.refreshes[0].initiators, ElementsAre(kLocalIQN));
}

// Both cases must return false, skip the refresh and leave one message of level 2. The unreadable
// case still carries a valid name, which shows that the returned answer decides and not the text
// in the buffer.
TEST_F(InitiatorRefreshTest, NoUsableLocalInitiatorMeansNoRefresh) {
    struct Case {
        const char* name;
        bool answer;
        std::string iqn;
        const char* message;
    } cases[] = {
        {"unreadable", false, kLocalIQN, "Failed to detect local host initiator."},
        {"empty", true, "", "No iSCSI initiator found for the local host."},
    };
    for (const Case& c : cases) {
        FakeSnapInfo s;
        FakeOSUtil o;
        o.localIQNAnswer = c.answer;
        o.localIQN = c.iqn;
        EXPECT_FALSE(GetLocalIQNAndRefresh(&s, &o, {"/dev/sdb"})) << c.name;
        EXPECT_THAT(o.refreshes, IsEmpty()) << c.name;
        EXPECT_THAT(s.texts, ElementsAre(std::make_pair(2, std::string(c.message)))) << c.name;
        // The message goes out through logText, which fills texts; logMessage would have filled
        // logs.
        EXPECT_THAT(s.logs, IsEmpty()) << c.name;
    }
}

TEST_F(InitiatorRefreshTest, AFailingRefreshStillCountsAsDone) {
    // A nonzero refresh result changes neither the return value nor the log: true means that the
    // refresh was attempted with a usable initiator.
    os.refreshAnswer = 1;
    EXPECT_TRUE(GetLocalIQNAndRefresh(&snap, &os, {"/dev/sdb"}));
    EXPECT_EQ(os.refreshes.size(), 1u);
    EXPECT_THAT(snap.texts, IsEmpty());
}

TEST_F(InitiatorRefreshTest, LocalIQNFillingTheWholeBufferIsReadWithinIt) {
    os.getLocalInitiatorIQNHook = [](char* buf, short*) {
        std::memset(buf, 'q', 1024);  // no terminator anywhere
        return true;
    };
    EXPECT_TRUE(GetLocalIQNAndRefresh(&snap, &os, {}));
    ASSERT_EQ(os.refreshes.size(), 1u);
    // Reading has to stop at the buffer's size, so the name passed on is 1024 characters long and
    // not cut to the 1023 offered.
    EXPECT_THAT(os.refreshes[0].initiators, ElementsAre(std::string(1024, 'q')));
}

class CleanupDevicesTest : public FakeWorldTest {
protected:
    FakeOSUtil os;
    Request r{3};
};

// Status alone selects the records. The middle one has device details as well, yet d2 must not
// reach the refresh.
TEST_F(CleanupDevicesTest, RefreshesAndClearsOnlyTheReleasedRecords) {
    r[0].status = KSSO::SnapDeviceReleased;
    r[0].deviceDetails = "d1";
    r[1].status = KSSO::SnapReleaseRequested;
    r[1].deviceDetails = "d2";
    r[2].status = KSSO::SnapDeviceReleased;
    r[2].deviceDetails = "d3";

    CleanupDevices(r.data(), 3, &os);

    ASSERT_EQ(os.refreshes.size(), 1u);
    EXPECT_THAT(os.refreshes[0].devices, ElementsAre("d1", "d3"));
    // Clearing means storing an empty mapped device, once per released record.
    EXPECT_THAT(r[0].mappedDeviceWrites, ElementsAre(""));
    EXPECT_THAT(r[2].mappedDeviceWrites, ElementsAre(""));
    // A record in another status is asked for its status and nothing else, not even its details.
    EXPECT_THAT(r[1].calls, ElementsAre("getSnapStatus"));
}

// Details can be missing in two ways: an empty text from a successful call, or a failed call that
// leaves text behind. Neither adds a device to the list, and the mapped device is not cleared.
TEST_F(CleanupDevicesTest, ReleasedRecordWithoutDetailsIsLeftAlone) {
    r[0].status = KSSO::SnapDeviceReleased;
    r[0].deviceDetails = "";
    r[1].status = KSSO::SnapDeviceReleased;
    r[1].deviceDetailsAnswer = false;
    r[1].deviceDetails = "stale";

    CleanupDevices(r.data(), 2, &os);

    ASSERT_EQ(os.refreshes.size(), 1u);
    EXPECT_THAT(os.refreshes[0].devices, IsEmpty());
    EXPECT_THAT(r[0].mappedDeviceWrites, IsEmpty());
    EXPECT_THAT(r[1].mappedDeviceWrites, IsEmpty());
}

// An empty list does not cancel the refresh; it is passed on with its end marker.
TEST_F(CleanupDevicesTest, WithNothingReleasedTheRefreshStillRuns) {
    CleanupDevices(r.data(), 3, &os);
    ASSERT_EQ(os.refreshes.size(), 1u);
    EXPECT_THAT(os.refreshes[0].devices, IsEmpty());
    EXPECT_TRUE(os.refreshes[0].devicesTerminated);
}

TEST_F(CleanupDevicesTest, VisitsOnlyCountRecordsAndLogsThroughTheFirst) {
    for (int i = 0; i < 3; ++i) {
        r[i].status = KSSO::SnapDeviceReleased;
        r[i].deviceDetails = "d" + std::to_string(i);
    }
    // Makes the refresh give up with a message, which shows which record is used for logging.
    os.localIQNAnswer = false;

    CleanupDevices(r.data(), 2, &os);

    EXPECT_THAT(r[2].calls, IsEmpty());
    // Clearing the mapped device does not depend on the refresh: it happens here although no
    // refresh took place.
    EXPECT_THAT(r[1].mappedDeviceWrites, ElementsAre(""));
    EXPECT_THAT(r[0].texts, ElementsAre(std::make_pair(2, std::string("Failed to detect local host "
                                                                      "initiator."))));
    EXPECT_THAT(os.refreshes, IsEmpty());
}

TEST_F(CleanupDevicesTest, ZeroOrNegativeCountVisitsNothingButRefreshes) {
    // A negative count behaves like zero. The first record is released and has details, so a loop
    // that ran even once would show up in its calls and in the device list.
    for (short count : {short(0), short(-1)}) {
        FakeOSUtil o;
        Request q(2);
        q[0].status = KSSO::SnapDeviceReleased;
        q[0].deviceDetails = "d0";
        CleanupDevices(q.data(), count, &o);
        EXPECT_THAT(q[0].calls, IsEmpty()) << count;
        ASSERT_EQ(o.refreshes.size(), 1u) << count;
        EXPECT_THAT(o.refreshes[0].devices, IsEmpty()) << count;
    }
}

}  // namespace
