/*
 * Builds a complete request for one scenario and sends it through the matching entry point. The
 * constructor fills both the records and the shared fakes for configuration and service, so the
 * fakes must be reset before a World is built, not just before run(). Afterwards statuses() and
 * messages() read the outcome from the records, which the World owns and ptrs merely points into.
 */
#include "SweepWorld.h"

#include "FakeConfig.h"
#include "FakeService.h"
#include "KSSOSCSIServer.h"

namespace stress {

namespace {

constexpr int kTargetSide = 1 << 5;
constexpr long long kRemapFlag = 1LL << 37;

const char* RoadName(Road r) {
    switch (r) {
        case Road::Map:
            return "Map";
        case Road::Remap:
            return "Remap";
        case Road::Discover:
            return "Discover";
        case Road::UnmapTarget:
            return "UnmapTarget";
        case Road::Release:
            return "Release";
    }
    return "";
}

const char* KindName(Kind k) {
    switch (k) {
        case Kind::DevSnap:
            return "DevSnap";
        case Kind::Hardware:
            return "Hardware";
        case Kind::PseudoBlock:
            return "PseudoBlock";
    }
    return "";
}

// What an earlier target-side map left in record i's metadata. The first
// record of a remap names no holder, so the service is asked for it.
void GiveLun(FaultyHost& r, size_t i, Road road) {
    const std::string n = std::to_string(i);
    r.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = "iqn.2026-12.com.example.scsiserver:t" + n;
    // Record 1 gets "6|S1|" followed by kSourceIQN, while record 0 of a remap gets just "5|S0".
    const std::string lun = std::to_string(5 + i);
    if (road == Road::Remap && i == 0)
        r.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = lun + "|S" + n;
    else
        r.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = lun + "|S" + n + "|" + kSourceIQN;
}

}  // namespace

// Joins road and kind, as in "MapDevSnap", which gives each scenario a distinct name.
std::string Name(const Scenario& s) {
    return std::string(RoadName(s.road)) + KindName(s.kind);
}

std::vector<Scenario> AllScenarios() {
    std::vector<Scenario> all;
    for (Kind k : {Kind::DevSnap, Kind::Hardware, Kind::PseudoBlock}) {
        // Five roads for each of three kinds make 15 scenarios, grouped by kind.
        for (Road r : {Road::Map, Road::Remap, Road::Discover, Road::UnmapTarget, Road::Release})
            all.push_back({r, k});
    }
    return all;
}

// n must be at least 1, because the settings for the whole request go into the first record.
World::World(const Scenario& s, int n) : scenario(s) {
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        records.push_back(std::make_unique<FaultyHost>("snap" + k));
        FaultyHost& r = *records.back();
        r.uuid = "uuid-" + k;
        r.mappedDevice = "/dev/snap" + k;
        r.snapId = 100 + i;
        r.deviceNumber = 40 + i;
        r.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kServerHostId;
        // A first map starts without LUN metadata; the other roads act on what an earlier map left
        // behind.
        if (s.road != Road::Map)
            GiveLun(r, static_cast<size_t>(i), s.road);
        ptrs.push_back(&r);
    }
    // The terminator is not part of the count run() passes: two records give three pointers and a
    // count of 2.
    ptrs.push_back(nullptr);

    FaultyHost& first = *records.front();
    // Release belongs to the unmap side but leaves this flag clear, which is what sets its request
    // apart from UnmapTarget.
    const bool targetSide = s.road == Road::Map || s.road == Road::UnmapTarget;
    first.values[KSSO::GET_VALUE_VOLUME_FLAGS] = targetSide ? kTargetSide : 0;
    first.values64[KSSO::GET_SNAP_ACTION_FLAGS] = s.road == Road::Remap ? kRemapFlag : 0;
    first.values[KSSO::GET_VALUE_SUBCLINET_ID] = kSubclientId;
    first.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
    // This id alone separates PseudoBlock from Hardware; DevSnap is marked in the subclient's
    // configuration below.
    first.engineId = s.kind == Kind::PseudoBlock ? 53 : 0;
    // The host record, not the client's properties, names the initiator, so
    // that reading it is one more host call to fail.
    first.clientInitiatorIQN = kClientIQN;

    fakes::Config().clients[kMountHostId];  // properties, no developer-snapshot initiator
    fakes::Config().clients[kServerHostId].hostname = "storage-a.example";
    fakes::Config().subclients[kSubclientId] = {0, s.kind == Kind::DevSnap};
    // Supplies the holder that GiveLun left out of record 0. Serial S0 and LUN 5 must match the
    // "5|S0" written there.
    if (s.road == Road::Remap)
        fakes::Service().listings.push_back({"S0#" + kSourceIQN + "#5"});
}

int World::run() {
    const short count = static_cast<short>(records.size());
    // Discover shares the map entry point with Map and Remap; the flags and metadata set by the
    // constructor tell them apart.
    if (scenario.road == Road::UnmapTarget || scenario.road == Road::Release)
        return ksso_unmapSnaps(ptrs.data(), count, &os);
    return ksso_mapSnaps(ptrs.data(), count, &os);
}

std::vector<int> World::statuses() const {
    std::vector<int> out;
    for (const auto& r : records)
        out.push_back(r->status);
    return out;
}

// Within a record all logs come before all texts, so the order between those two groups is not the
// order in which they were written.
std::vector<std::string> World::messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
        for (const fakes::LogLine& l : r->logs)
            out.push_back(l.text);
        for (const auto& t : r->texts)
            out.push_back(t.second);
    }
    return out;
}

}  // namespace stress
