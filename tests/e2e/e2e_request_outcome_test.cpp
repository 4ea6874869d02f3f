// The exit status and summary line of map and unmap follow the records, not
// only the plug-in's answer: an unmap whose service calls are refused answers
// 0 but leaves its record at SnapUnmapRequested, and that exits as a map that
// could not be done. A hardware target shared by two mount hosts is released
// for the first host's unmap and goes with the second's.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2eWorld.h"
#include "SnapInfo.h"

using ksso::harness::SnapshotRecord;
using testing::HasSubstr;

namespace e2e {
namespace {

class RequestOutcome : public E2eWorld {
protected:
    // Runs ksso-host on one record; answers the record as written back.
    SnapshotRecord RunOn(SnapshotRecord record, const std::vector<std::string>& args, int exitCode,
                         const std::string& summary) {
        WriteSet({record});
        auto r = Host(args);
        EXPECT_EQ(r.exitCode, exitCode) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nhost: " + summary + "\n"));
        return ReadSet().snapshots[0];
    }
};

TEST_F(RequestOutcome, ARecordLeftInPlaceExitsAsAFailedMapDoesAndASharedTargetIsReleased) {
    // The map stops at a LUN tgt refuses and answers 1.
    RunOn(HardwareRecord("hw-missing", 6000, dir / "no-such-device.img"), {"map", "--target-side"},
          1, "1 record: 0 mapped, 1 failed (status 11 SnapMapRequested)");

    const std::string device = MakeSnapshotFile("shared.img", "shared hardware snapshot");
    SnapshotRecord first = HardwareRecord("hw-shared", 6001, device);
    SnapshotRecord second = first;
    second.mountHostId = kOtherMountHost;  // its client record names the other initiator

    first = RunOn(first, {"map", "--target-side"}, 0, "1 record: 1 mapped");
    // Mapped again, the LUN already granted is found and kept at 11: a success.
    first = RunOn(first, {"map", "--target-side"}, 0,
                  "1 record: 1 mapped (1 on a LUN already granted)");
    EXPECT_EQ(first.status, KSSO::SnapMapRequested);
    second = RunOn(second, {"map", "--target-side"}, 0, "1 record: 1 mapped");
    EXPECT_EQ(second.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN),
              first.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN));

    // A state directory someone else may write to refuses every call: the
    // plug-in answers 0, the record says 15.
    const std::string records = (dir / "state") + "/tgt";
    ASSERT_EQ(::chmod(records.c_str(), 0770), 0);
    WriteSet({first});
    auto unmapped = Host({"unmap", "--target-side"});
    EXPECT_EQ(unmapped.exitCode, 1) << unmapped.out;
    EXPECT_THAT(unmapped.out, HasSubstr("host: ksso_unmapSnaps answered 0\n"));
    EXPECT_THAT(unmapped.out,
                HasSubstr("host: 1 record: 0 unmapped, 1 failed (status 15 SnapUnmapRequested)\n"));
    EXPECT_THAT(unmapped.out, HasSubstr("host: status 15 SnapUnmapRequested: the record's grant, "
                                        "LUN or target is still in place"));
    EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapUnmapRequested);
    ASSERT_EQ(::chmod(records.c_str(), 0700), 0);

    // The other host's LUN keeps the target; this host's unmap is done.
    first = RunOn(ReadSet().snapshots[0], {"unmap", "--target-side"}, 0, "1 record: 1 unmapped");
    EXPECT_EQ(first.status, KSSO::SnapUnmapped);
    EXPECT_NE(TgtdTargets(), "");
    EXPECT_EQ(Read(otherIqn, second.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN),
                   LunField(second.metadata.at(KSSO::SM_MDT_SCSI_LUN_PROP), 0),
                   "shared hardware snapshot"),
              0);

    second = RunOn(second, {"unmap", "--target-side"}, 0, "1 record: 1 unmapped");
    EXPECT_EQ(second.status, KSSO::SnapUnmapped);
    EXPECT_EQ(TgtdTargets(), "");
}

// An unmap sent again after it succeeded, once the other host's later map
// made the target anew with a LUN of the same number: that LUN is another's
// (its serial says so) and stays, and so does the other host's access.
TEST_F(RequestOutcome, AnUnmapSentAgainSparesTheLunThatTookItsNumber) {
    const std::string device = MakeSnapshotFile("replay.img", "replayed unmap");
    SnapshotRecord first = HardwareRecord("hw-replay", 6002, device);
    SnapshotRecord second = first;
    second.mountHostId = kOtherMountHost;

    first = RunOn(first, {"map", "--target-side"}, 0, "1 record: 1 mapped");
    second = RunOn(second, {"map", "--target-side"}, 0, "1 record: 1 mapped");
    const SnapshotRecord firstMapped = first;
    RunOn(first, {"unmap", "--target-side"}, 0, "1 record: 1 unmapped");
    RunOn(second, {"unmap", "--target-side"}, 0, "1 record: 1 unmapped");
    EXPECT_EQ(TgtdTargets(), "");

    second = RunOn(second, {"map", "--target-side"}, 0, "1 record: 1 mapped");
    const std::string target = second.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN);
    const std::string lun = LunField(second.metadata.at(KSSO::SM_MDT_SCSI_LUN_PROP), 0);
    ASSERT_EQ(target, firstMapped.metadata.at(KSSO::SM_MDT_SCSI_TARGET_IQN));
    ASSERT_EQ(lun, LunField(firstMapped.metadata.at(KSSO::SM_MDT_SCSI_LUN_PROP), 0));

    EXPECT_EQ(RunOn(firstMapped, {"unmap", "--target-side"}, 0, "1 record: 1 unmapped").status,
              KSSO::SnapUnmapped);
    EXPECT_EQ(Read(otherIqn, target, lun, "replayed unmap"), 0);

    RunOn(second, {"unmap", "--target-side"}, 0, "1 record: 1 unmapped");
    EXPECT_EQ(TgtdTargets(), "");
}

}  // namespace
}  // namespace e2e
