/*
 * Builds a request of fake snapshot records for one road and mapper kind, passes it to the
 * plug-in's map or unmap entry point and checks the outcome. Make resets the fakes before the
 * constructor fills the shared configuration and the records, so making a new scene wipes what an
 * earlier one configured. run must come before succeeded, which compares the status left in each
 * record with the one its road ends in.
 */
#include "RoadScene.h"

#include <string>

#include "KSSOSCSIServer.h"
#include "KSSnapSCSIServerUtils.h"

namespace bench {

namespace {

constexpr int kMountHostId = 21;
constexpr int kScsiServerId = 7;
constexpr int kDevSnapSubclient = 12;
constexpr short kPseudoBlkEngine = 53;
constexpr int kTargetSide = 1 << 5;
constexpr long long kRemap = 1LL << 37;
const char* const kClientIQN = "iqn.2026-12.com.example:mount-host";
const char* const kEarlierIQN = "iqn.2026-12.com.example:earlier-host";

bool IsTargetSide(Road road) {
    return road == Road::Map || road == Road::Remap || road == Road::Unmap;
}

// What the target side wrote when it mapped record i: the mount host reads
// it back, the unmap and the remap take the target and LUN from it.
void GiveMappedLun(fakes::FakeSnapInfo& snap, int i, Road road) {
    snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] =
        std::string(ScsiServerTargetIqnBase) + "ks.snap." + std::to_string(snap.snapId);
    // A remap moves the grant away from the initiator that holds it now.
    const char* holder = road == Road::Remap ? kEarlierIQN : kClientIQN;
    // Record 0 of an unmap gets LUN 1 with serial SN1, so the value reads 1|SN1| and then
    // kClientIQN.
    snap.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] =
        std::to_string(i + 1) + "|SN" + std::to_string(i + 1) + "|" + holder;
}

int ExpectedStatus(Road road) {
    switch (road) {
        case Road::Map:
        case Road::Remap:
            return KSSO::SnapMapped;
        case Road::Unmap:
            return KSSO::SnapUnmapped;
        case Road::Discover:
            return KSSO::SnapDeviceFound;
        case Road::Release:
            return KSSO::SnapDeviceReleased;
    }
    return -1;
}

// The request's flags and mapper choice live on the first record.
void SetRoadAndKind(fakes::FakeSnapInfo& first, Road road, Kind kind) {
    if (IsTargetSide(road))
        first.values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;
    if (road == Road::Remap)
        first.values64[KSSO::GET_SNAP_ACTION_FLAGS] = kRemap;
    if (kind == Kind::DevSnap) {
        first.values[KSSO::GET_VALUE_SUBCLINET_ID] = kDevSnapSubclient;
        // Same id as on the record, so a lookup by subclient finds this entry.
        fakes::Config().subclients[kDevSnapSubclient] = {0, true};
    }
    if (kind == Kind::PseudoBlock)
        first.engineId = kPseudoBlkEngine;
}

}  // namespace

std::unique_ptr<RoadScene> RoadScene::Make(Road road, Kind kind, int n) {
    fakes::ResetAll();
    return std::unique_ptr<RoadScene>(new RoadScene(road, kind, n));
}

RoadScene::RoadScene(Road road, Kind kind, int n) : road_(road), request_(n) {
    fakes::Config().clients[kMountHostId].devsnapIQN = kClientIQN;
    fakes::Config().clients[kScsiServerId].hostname = "storage-a.example";
    for (int i = 0; i < n; ++i) {
        fakes::FakeSnapInfo& snap = request_[static_cast<size_t>(i)];
        snap.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
        snap.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kScsiServerId;
        // Set before GiveMappedLun, which builds the target name from it: record 0 gets a name
        // ending in ks.snap.100.
        snap.snapId = 100 + i;
        snap.uuid = "uuid-" + std::to_string(i);
        snap.mappedDevice = "/dev/sd" + std::to_string(i);
        if (road != Road::Map)
            GiveMappedLun(snap, i, road);
    }
    // The plug-in reads the flags from the first record only, so n must be at least 1.
    SetRoadAndKind(request_[0], road, kind);
}

int RoadScene::run() {
    // The count travels as a short, which limits a request to 32767 records.
    const short count = static_cast<short>(request_.size());
    // Map, Remap and Discover share one entry point; the flags on the first record tell them
    // apart.
    if (road_ == Road::Unmap || road_ == Road::Release)
        return ksso_unmapSnaps(request_.data(), count, &os_);
    return ksso_mapSnaps(request_.data(), count, &os_);
}

bool RoadScene::succeeded() {
    for (int i = 0; i < request_.size(); ++i) {
        if (request_[static_cast<size_t>(i)].status != ExpectedStatus(road_))
            return false;
    }
    return true;
}

}  // namespace bench
