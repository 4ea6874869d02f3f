// Teardown on the mount host: log off with retries and drop the node record,
// or, without an initiator library, the soft unmount check.
#include <algorithm>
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

// The qualified name that the released mapper logs under; it selects the journal entries and log
// lines a test compares, so the same expectations serve both mapper kinds.
std::string Fn(Kind kind) {
    return std::string(ClassName(kind)) + "::unDiscoverDevices";
}

// A different target per record, so a recorded initiator call shows which record it was made for.
std::string Target(int record) {
    return "iqn.2026-12.com.example.scsiserver:t" + std::to_string(record);
}

// Three records, all waiting for release. A test that passes a smaller count to Release uses the
// rest as witnesses: their status must stay as SetUp left it.
class ReleaseWorld : public FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        WireHosts(req);  // the SCSI server's port is known: 3260
        SetStatus(req, KSSO::SnapReleaseRequested);
        for (int i = 0; i < req.size(); ++i) {
            GiveLun(req[i], Target(i), "1|S|" + kClientIQN);
            // Messages name a snap device by this number, so record 0 appears as [40] and record 1
            // as [41].
            req[i].deviceNumber = 40 + i;
        }
    }
    // The mapper is not connected to the service, as on a mount host. It is a temporary that is
    // gone when this returns, so the assertions see the state after its destruction. Its messages
    // go to record 0, whichever record they concern.
    int Release(Kind kind, int count) {
        return MakeMapper(kind, &req[0], false)->unDiscoverDevices(req.data(), count);
    }
    // One initiator object serves the whole request, however many records it has, and must be
    // destroyed on early returns too.
    void ExpectInitiatorReleased() {
        EXPECT_EQ(Initiator().instancesCreated, 1);
        EXPECT_EQ(Initiator().instancesDestroyed, 1);
    }
    // One entry per attempt in call order, refused attempts included, so retries show up as
    // repeated targets.
    std::vector<std::string> LogoffTargets() {
        std::vector<std::string> out;
        for (const InitiatorCall& c : Initiator().calls) {
            if (c.op == "LogoffTarget")
                out.push_back(c.second);
        }
        return out;
    }
    Request req{3};
};

class ReleaseTest : public ReleaseWorld, public testing::WithParamInterface<Kind> {};

TEST_P(ReleaseTest, LogsOffTheBareHostAndDropsTheNodeRecord) {
    const std::string fn = Fn(GetParam());

    ASSERT_EQ(Release(GetParam(), 2), 0);

    std::vector<std::string> expected = {"ini.GetInstance", "ini.new"};
    // Each record is finished before the next one starts. The status comes last: 18
    // (SnapDeviceReleased) is written only after the log-off and the node record deletion. Both
    // records' messages are expected through snap0.
    for (int i = 0; i < 2; ++i) {
        const std::string t = Target(i), s = "snap" + std::to_string(i);
        std::vector<std::string> one = {
            s + ".getSnapDeviceDetails",
            "ini.LogoffTarget(" + kServerHost + "," + t + ")",
            Log(1, fn, "Successfully logged off from iSCSI target[" + t + "]."),
            "ini.DeleteiSCSIIQNFromiSCSIAdmDb(" + kServerHost + "," + t + ")",
            Log(1, fn, "Deleted iSCSI IQN from iscsiadm database [" + t + "]."),
            s + ".setSnapStatus(18)"};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    expected.push_back("ini.delete");
    EXPECT_THAT(Steps(fn), ElementsAreArray(expected));
    EXPECT_THAT(Sleeps(), IsEmpty());
    // The third record lies beyond the count of 2 and keeps its status.
    EXPECT_EQ(req[2].status, KSSO::SnapReleaseRequested);
}

TEST_P(ReleaseTest, LogOffSucceedingAtTheSecondAttempt) {
    const std::string fn = Fn(GetParam());
    Initiator().failFirst("LogoffTarget", 1);

    ASSERT_EQ(Release(GetParam(), 1), 0);

    EXPECT_THAT(
        LogsOf(req[0], fn),
        ElementsAre(
            LogLine{2, fn, "Failed to log off from iSCSI target[" + Target(0) + "]."},
            LogLine{1, fn, "Successfully logged off from iSCSI target[" + Target(0) + "]."},
            LogLine{1, fn, "Deleted iSCSI IQN from iscsiadm database [" + Target(0) + "]."}));
    // A wait follows the refused attempt and none follows the successful one.
    EXPECT_THAT(Sleeps(), ElementsAre(30000u));
    EXPECT_EQ(req[0].status, KSSO::SnapDeviceReleased);
}

// Five refusals end the attempts for that record only: its session (and its
// disk) stays, so it is not marked released; the next record is logged off.
TEST_P(ReleaseTest, LogOffFailingFiveTimesMovesOn) {
    const std::string fn = Fn(GetParam());
    Initiator().failFirst("LogoffTarget", 5);

    ASSERT_EQ(Release(GetParam(), 2), 0);

    const LogLine failed{2, fn, "Failed to log off from iSCSI target[" + Target(0) + "]."};
    // Counted rather than compared as a whole, because record 0's log also receives the messages
    // about record 1.
    EXPECT_EQ(std::count(req[0].logs.begin(), req[0].logs.end(), failed), 5);
    // The fifth refusal is followed by a wait as well, so a record that cannot be logged off costs
    // five waits, not four, before the next one is tried.
    EXPECT_THAT(Sleeps(), ElementsAre(30000u, 30000u, 30000u, 30000u, 30000u));
    EXPECT_THAT(LogoffTargets(),
                ElementsAre(Target(0), Target(0), Target(0), Target(0), Target(0), Target(1)));
    ASSERT_EQ(Initiator().ops().back(), "DeleteiSCSIIQNFromiSCSIAdmDb");
    EXPECT_EQ(Initiator().calls.back().second, Target(1));
    // 19 is SnapReleaseRequested and 18 SnapDeviceReleased. Record 0 keeps its request although
    // the call returned 0, so the return value does not tell that every record was released.
    EXPECT_THAT(Statuses(req), ElementsAre(19, 18, 19));
    ExpectInitiatorReleased();
}

TEST_P(ReleaseTest, FailedNodeRecordDeletionIsOnlyLogged) {
    Initiator().failFirst("DeleteiSCSIIQNFromiSCSIAdmDb", 1);

    ASSERT_EQ(Release(GetParam(), 1), 0);

    EXPECT_EQ(req[0].logs.back(),
              (LogLine{1, Fn(GetParam()),
                       "Failed to delete iSCSI IQN from iscsiadm database [" + Target(0) + "]."}));
    // The session has already ended at this point, so a leftover node record does not hold back
    // the status.
    EXPECT_EQ(req[0].status, KSSO::SnapDeviceReleased);
}

// Without device details no log-off is attempted for the record, yet the request goes on and
// returns 0. The soft unmount path returns 1 for the same failure.
TEST_P(ReleaseTest, UnreadableDeviceDetailsSkipTheRecord) {
    req[0].deviceDetailsAnswer = false;

    ASSERT_EQ(Release(GetParam(), 2), 0);

    EXPECT_EQ(
        req[0].logs.front(),
        (LogLine{2, Fn(GetParam()), "Failed to get snap device details for snap [40], skipped."}));
    EXPECT_THAT(LogoffTargets(), ElementsAre(Target(1)));
    EXPECT_THAT(Statuses(req), ElementsAre(19, 18, 19));
}

// Missing target metadata stops the loop, unlike unreadable device details, which skip one record.
// Record 0 stays released, record 1 keeps its status and record 2 is not even read.
TEST_P(ReleaseTest, UnreadableLunDetailsEndTheRequest) {
    req[1].metadata.erase(KSSO::SM_MDT_SCSI_TARGET_IQN);

    EXPECT_EQ(Release(GetParam(), 3), 1);

    EXPECT_EQ(req[0].logs.back(), (LogLine{2, Fn(GetParam()), "Failed to get LUN details."}));
    EXPECT_THAT(LogoffTargets(), ElementsAre(Target(0)));
    EXPECT_THAT(Statuses(req), ElementsAre(18, 19, 19));
    EXPECT_THAT(req[2].calls, IsEmpty());
    ExpectInitiatorReleased();
}

TEST_P(ReleaseTest, NoRecordsStillReleasesTheInitiator) {
    EXPECT_EQ(Release(GetParam(), 0), 0);

    ExpectInitiatorReleased();
    EXPECT_THAT(req[0].logs, IsEmpty());
}

// Native is not among the kinds run here.
INSTANTIATE_TEST_SUITE_P(Mappers, ReleaseTest, testing::Values(Kind::Hardware, Kind::PseudoBlock),
                         PrintKind);

// Without an initiator object only the host's mount check decides.
struct SoftCase {
    const char* name;
    std::function<void(Request&)> setup;
    int count;
    int result;
    // Final status of all three records, including those beyond count.
    std::vector<int> statuses;
    std::vector<LogLine> messages;  // after the soft-unmount announcement; function added
};

// Non-empty device details mean the device is still mounted. In OneStillMounted record 1 keeps 19,
// record 2 is still handled and becomes 18, and the one failure gives the closing [1] message and
// the result 1.
const SoftCase kSoftCases[] = {
    {"NoRecords", [](Request&) {}, 0, 0, {19, 19, 19}, {{1, "", "Soft unmount successful."}}},
    {"AllUnmounted",
     [](Request&) {},
     2,
     0,
     {18, 18, 19},
     {{0, "", "Soft unmounted snap device [40]"},
      {0, "", "Soft unmounted snap device [41]"},
      {1, "", "Soft unmount successful."}}},
    {"OneStillMounted",
     [](Request& r) { r[1].deviceDetails = "/mnt/restore on /dev/sdc"; },
     3,
     1,
     {18, 19, 18},
     {{0, "", "Soft unmounted snap device [40]"},
      {2, "", "Failed to soft unmount. Snap device [41] is mounted [/mnt/restore on /dev/sdc]"},
      {0, "", "Soft unmounted snap device [42]"},
      {2, "", "[1] devices failed to soft unmount."}}},
    {"DetailsUnreadable",
     [](Request& r) { r[0].deviceDetailsAnswer = false; },
     2,
     1,
     {19, 18, 19},
     {{2, "", "Failed to get snap device details for snap [40], skipped."},
      {0, "", "Soft unmounted snap device [41]"},
      {2, "", "[1] devices failed to soft unmount."}}},
};

// Lets gtest show the case name instead of the struct's raw bytes.
void PrintTo(const SoftCase& c, std::ostream* os) {
    *os << c.name;
}

// Each mapper kind runs with each case: 2 kinds times 4 cases make 8 tests.
class SoftUnmountTest : public ReleaseWorld,
                        public testing::WithParamInterface<std::tuple<Kind, SoftCase>> {};

TEST_P(SoftUnmountTest, ReleasesOnlyUnmountedDevices) {
    const Kind kind = std::get<0>(GetParam());
    const SoftCase& c = std::get<1>(GetParam());
    Initiator().available = false;
    c.setup(req);

    EXPECT_EQ(Release(kind, c.count), c.result);

    std::vector<LogLine> expected = {
        {2, Fn(kind), "Failed to instantiate KsISCSI lib instance. Trying soft-unmount."}};
    // Copied by value because the case is const and its lines leave the function empty; the name
    // depends on the mapper kind.
    for (LogLine l : c.messages) {
        l.function = Fn(kind);
        expected.push_back(l);
    }
    // The whole log is compared in order, so an additional message fails the test too.
    EXPECT_THAT(req[0].logs, ElementsAreArray(expected));
    EXPECT_THAT(Statuses(req), ElementsAreArray(c.statuses));
    EXPECT_THAT(Initiator().calls, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftUnmountTest,
                         testing::Combine(testing::Values(Kind::Hardware, Kind::PseudoBlock),
                                          testing::ValuesIn(kSoftCases)),
                         [](const testing::TestParamInfo<std::tuple<Kind, SoftCase>>& i) {
                             // gtest needs unique names of letters, digits and underscores, hence
                             // the joined form, such as KSSnapSCSIServerHWSnapMapper_NoRecords.
                             return std::string(ClassName(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param).name;
                         });

}  // namespace
