// The plug-in end to end: ksso-host on the storage host's side against a real
// tgtd, libiscsi as the mount host reading what was granted, and the plug-in's
// own mount-host side through a stand-in iscsiadm that checks every discovery
// and login against the real target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2eWorld.h"
#include "SnapInfo.h"

using ksso::harness::SnapshotRecord;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;

namespace e2e {
namespace {

constexpr int kTgt = KSSO::SM_MDT_SCSI_TARGET_IQN;
constexpr int kLun = KSSO::SM_MDT_SCSI_LUN_PROP;

class Flows : public E2eWorld {
protected:
    // After an unmap: no initiator can reach anything and tgtd exports no data.
    void ExpectNothingExported(const std::string& iqn, const std::string& lun) {
        EXPECT_THAT(VisibleTargets(mountIqn), IsEmpty());
        EXPECT_THAT(VisibleTargets(otherIqn), IsEmpty());
        EXPECT_EQ(Read(mountIqn, iqn, lun), 2);
        EXPECT_THAT(TgtdTargets(), Not(HasSubstr("Backing store path: /")));
    }

    // The plug-in's mount-host side: discovery stores the disk of the LUN, the
    // release logs off and removes the node record.
    void MountAndRelease(const std::string& iqn, const std::string& lun) {
        auto found = Host({"map", "--initiator-name", mountIqn});
        ASSERT_EQ(found.exitCode, 0) << found.out;
        SnapshotRecord r = ReadSet().snapshots[0];
        EXPECT_EQ(r.status, KSSO::SnapDeviceFound);
        ASSERT_THAT(r.mappedDevice, MatchesRegex("/dev/sd[a-z]+"));
        // The disk handed over is the one of our target's LUN.
        EXPECT_THAT(IscsiadmDisks(), HasSubstr(r.mappedDevice.substr(5) +
                                               " 127.0.0.1:" + std::to_string(tgtd.port()) + " " +
                                               iqn + " " + lun + "\n"));
        EXPECT_THAT(IscsiadmEntries("sessions"), testing::SizeIs(1));

        auto released = Host({"unmap", "--initiator-name", mountIqn});
        ASSERT_EQ(released.exitCode, 0) << released.out;
        EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapDeviceReleased);
        EXPECT_THAT(IscsiadmEntries("sessions"), IsEmpty());
        EXPECT_THAT(IscsiadmEntries("nodes"), IsEmpty());
        EXPECT_THAT(released.out, HasSubstr("devices [" + r.mappedDevice + "]"));
    }
};

TEST_F(Flows, HardwareSnapshotRoundTrip) {
    const std::string marker = "hardware snapshot 5001";
    WriteSet({HardwareRecord("hw-5001", 5001, MakeSnapshotFile("hw.img", marker))});

    auto mapped = Host({"map", "--target-side"});
    ASSERT_EQ(mapped.exitCode, 0) << mapped.out;
    EXPECT_THAT(mapped.out, HasSubstr("Service Started!!!"));
    SnapshotRecord r = ReadSet().snapshots[0];
    EXPECT_EQ(r.status, KSSO::SnapMapped);
    const std::string iqn = r.metadata[kTgt];
    EXPECT_THAT(iqn, HasSubstr("ks.snap.5001"));
    const std::string lun = LunField(r.metadata[kLun], 0);
    EXPECT_EQ(LunField(r.metadata[kLun], 2), mountIqn);
    EXPECT_FALSE(LunField(r.metadata[kLun], 1).empty());  // the serial tgt was given

    EXPECT_EQ(Read(mountIqn, iqn, lun, marker), 0);
    EXPECT_EQ(Read(otherIqn, iqn, lun), 2);
    EXPECT_THAT(VisibleTargets(otherIqn), IsEmpty());

    MountAndRelease(iqn, lun);

    auto unmapped = Host({"unmap", "--target-side"});
    ASSERT_EQ(unmapped.exitCode, 0) << unmapped.out;
    EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapUnmapped);
    ExpectNothingExported(iqn, lun);
}

TEST_F(Flows, HardwareSnapshotMappedTwiceKeepsItsGrant) {
    const std::string marker = "hardware snapshot 5002";
    WriteSet({HardwareRecord("hw-5002", 5002, MakeSnapshotFile("hw.img", marker))});
    ASSERT_EQ(Host({"map", "--target-side"}).exitCode, 0);
    const std::string lun = LunField(ReadSet().snapshots[0].metadata[kLun], 0);

    // The target already holds a LUN for this initiator: it is found by its
    // listing and reused, with the LUN number alone in the properties.
    auto again = Host({"map", "--target-side"});
    ASSERT_EQ(again.exitCode, 0) << again.out;
    SnapshotRecord r = ReadSet().snapshots[0];
    EXPECT_EQ(r.status, KSSO::SnapMapRequested);
    EXPECT_EQ(r.metadata[kLun], lun + "||");
    EXPECT_EQ(Read(mountIqn, r.metadata[kTgt], lun, marker), 0);

    ASSERT_EQ(Host({"unmap", "--target-side"}).exitCode, 0);
    EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapUnmapped);
    ExpectNothingExported(r.metadata[kTgt], lun);
}

TEST_F(Flows, PseudoBlockSnapshotRoundTrip) {
    const std::string marker = "pseudo-block snapshot";
    SnapshotRecord rec = HardwareRecord("Pseudo_Blk-7", 7, MakeSnapshotFile("pb.img", marker));
    rec.engineId = 53;
    WriteSet({rec});

    ASSERT_EQ(Host({"map", "--target-side"}).exitCode, 0);
    SnapshotRecord r = ReadSet().snapshots[0];
    EXPECT_EQ(r.status, KSSO::SnapMapped);
    const std::string iqn = r.metadata[kTgt];
    EXPECT_THAT(iqn, testing::EndsWith(".pseudo.blk-7"));  // named after the folded UUID
    const std::string lun = LunField(r.metadata[kLun], 0);
    EXPECT_EQ(Read(mountIqn, iqn, lun, marker), 0);
    EXPECT_EQ(Read(otherIqn, iqn, lun), 2);

    // Its login is given the bare host name: the node record made by discovery
    // supplies the port.
    MountAndRelease(iqn, lun);

    ASSERT_EQ(Host({"unmap", "--target-side"}).exitCode, 0);
    EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapUnmapped);
    ExpectNothingExported(iqn, lun);
}

TEST_F(Flows, DeveloperSnapshotRemappedToASecondInitiator) {
    const std::string marker = "developer snapshot";
    SnapshotRecord rec;
    rec.uuid = "devsnap-0042";
    rec.id = 42;
    rec.subclientId = kDevSnapSubclient;
    rec.mountHostId = kMountHost;
    rec.scsiServerHostId = kStorageHost;
    rec.clientInitiatorIQN = mountIqn;
    // A developer snapshot is backed by the file named after its UUID.
    MakeSnapshotFile("devsnaps/devsnap-0042", marker);
    WriteSet({rec});

    ASSERT_EQ(Host({"map", "--target-side"}).exitCode, 0);
    SnapshotRecord r = ReadSet().snapshots[0];
    EXPECT_EQ(r.status, KSSO::SnapMapped);
    const std::string iqn = r.metadata[kTgt];
    const std::string lun = LunField(r.metadata[kLun], 0);
    const std::string serial = LunField(r.metadata[kLun], 1);
    EXPECT_EQ(Read(mountIqn, iqn, lun, marker), 0);
    EXPECT_EQ(Read(otherIqn, iqn, lun), 2);

    // The second mount host's client record names its own initiator.
    r.mountHostId = kOtherMountHost;
    WriteSet({r});
    auto remapped = Host({"map", "--target-side", "--remap"});
    ASSERT_EQ(remapped.exitCode, 0) << remapped.out;
    r = ReadSet().snapshots[0];
    EXPECT_EQ(r.status, KSSO::SnapMapped);
    EXPECT_EQ(r.metadata[kTgt], iqn);
    EXPECT_EQ(r.metadata[kLun], lun + "|" + serial + "|" + otherIqn);
    EXPECT_EQ(Read(otherIqn, iqn, lun, marker), 0);
    EXPECT_EQ(Read(mountIqn, iqn, lun), 2);
    EXPECT_THAT(VisibleTargets(mountIqn), IsEmpty());

    ASSERT_EQ(Host({"unmap", "--target-side"}).exitCode, 0);
    EXPECT_EQ(ReadSet().snapshots[0].status, KSSO::SnapUnmapped);
    ExpectNothingExported(iqn, lun);
    EXPECT_EQ(Read(otherIqn, iqn, lun), 2);
}

TEST_F(Flows, TwentySnapshotsInOneRequest) {
    std::vector<SnapshotRecord> records;
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        records.push_back(HardwareRecord(
            "hw-" + n, 7000 + i, MakeSnapshotFile("hw-" + n + ".img", "snapshot " + n + ";")));
    }
    WriteSet(records);

    auto mapped = Host({"map", "--target-side"});
    ASSERT_EQ(mapped.exitCode, 0) << mapped.out;
    auto set = ReadSet();
    std::set<std::string> iqns;
    for (const auto& r : set.snapshots) {
        EXPECT_EQ(r.status, KSSO::SnapMapped);
        iqns.insert(r.metadata.at(kTgt));
    }
    EXPECT_EQ(iqns.size(), 20u);
    EXPECT_EQ(VisibleTargets(mountIqn).size(), 20u);
    for (int i : {0, 9, 19}) {
        SCOPED_TRACE(i);
        const auto& md = set.snapshots[static_cast<size_t>(i)].metadata;
        // Each LUN shows its own snapshot's data.
        EXPECT_EQ(Read(mountIqn, md.at(kTgt), LunField(md.at(kLun), 0),
                       "snapshot " + std::to_string(i) + ";"),
                  0);
    }

    auto unmapped = Host({"unmap", "--target-side"});
    ASSERT_EQ(unmapped.exitCode, 0) << unmapped.out;
    for (const auto& r : ReadSet().snapshots)
        EXPECT_EQ(r.status, KSSO::SnapUnmapped);
    EXPECT_THAT(VisibleTargets(mountIqn), IsEmpty());
    EXPECT_THAT(TgtdTargets(), IsEmpty());
}

TEST_F(Flows, UnmapAfterAMapThatFailedHalfWay) {
    WriteSet({HardwareRecord("hw-1", 8001, MakeSnapshotFile("hw-1.img", "first")),
              HardwareRecord("hw-2", 8002, dir / "no-such-device.img"),
              HardwareRecord("hw-3", 8003, MakeSnapshotFile("hw-3.img", "third"))});

    // The second LUN cannot be made: the map stops there and undoes nothing.
    auto mapped = Host({"map", "--target-side"});
    EXPECT_EQ(mapped.exitCode, 3) << mapped.out;  // done in part
    EXPECT_THAT(mapped.out, HasSubstr("Failed to create LUN."));
    auto set = ReadSet();
    EXPECT_EQ(set.snapshots[0].status, KSSO::SnapMapped);
    EXPECT_EQ(set.snapshots[1].status, KSSO::SnapMapRequested);
    EXPECT_EQ(set.snapshots[2].status, KSSO::SnapMapRequested);
    EXPECT_EQ(set.snapshots[1].metadata.count(kTgt), 1u);  // its target was made
    EXPECT_EQ(set.snapshots[1].metadata.count(kLun), 0u);
    EXPECT_TRUE(set.snapshots[2].metadata.empty());
    const std::string first = set.snapshots[0].metadata[kTgt];
    const std::string firstLun = LunField(set.snapshots[0].metadata[kLun], 0);
    EXPECT_EQ(Read(mountIqn, first, firstLun, "first"), 0);

    auto unmapped = Host({"unmap", "--target-side"});
    EXPECT_EQ(unmapped.exitCode, 0) << unmapped.out;
    set = ReadSet();
    EXPECT_EQ(set.snapshots[0].status, KSSO::SnapUnmapped);
    // The half-made target has no LUN properties, so its requests name LUN 0,
    // which holds no grant and no data of ours; the target itself goes.
    EXPECT_EQ(set.snapshots[1].status, KSSO::SnapUnmapped);
    EXPECT_EQ(set.snapshots[2].status, KSSO::SnapUnmapped);  // no target: nothing to do
    ExpectNothingExported(first, firstLun);
    EXPECT_THAT(TgtdTargets(), IsEmpty());
}

}  // namespace
}  // namespace e2e
