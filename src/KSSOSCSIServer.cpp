#include "KSSOSCSIServer.h"

#include <cxxabi.h>

#include <memory>
#include <string>
#include <vector>

#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

KSDebugLogger o_logger;

namespace {

const char* const kMapFunction = "ksso_mapSnaps_SCSIServer";
const char* const kUnmapFunction = "ksso_unmapSnaps_SCSIServer";

const char* const kMapperNotInitialized = "Failed to initialize LUN mapper object.";
const char* const kRefreshFailed = "Failed to refresh local host iSCSI initiator.";
// Every road needs the host's OS-utility object (service number, local
// initiator); without one nothing can be done, so say so instead of crashing.
const char* const kNoOSUtil =
    "The host gave no OS utility object with the request; nothing was done. The host framework "
    "must pass its KSOSUtil object to this call.";

using MapperOperation = int (KSSnapSCSIServerSnapMapper::*)(KSSO::SnapInfo**, int);

bool IsTargetSide(int volumeFlags) {
    return (volumeFlags & KSSO::VOLUME_FLAG_TARGET_SIDE) != 0;
}

bool IsRemap(long long actionFlags) {
    return (static_cast<unsigned long long>(actionFlags) &
            static_cast<unsigned long long>(KSSO::SNAP_ACTION_FLAG_REMAP)) != 0;
}

void SetStatusOfAll(KSSO::SnapInfo** snaps, short count, int status) {
    for (int i = 0; i < count; ++i)
        snaps[i]->setSnapStatus(status);
}

// The service connect call takes the low 32 bits only.
unsigned int ServiceNumber(KSSO::KSOSUtil* osUtil) {
    return static_cast<unsigned int>(osUtil->getServiceNumber());
}

using Road = int (*)(KSSO::SnapInfo**, short, KSSO::KSOSUtil*);

// An exception from below (an allocation, a platform layer, the host's own
// objects) must not unwind into the host framework, which would end its process.
// The unwind that ends a cancelled host thread is not an error of the call: it
// must go on up to the thread's start, or glibc aborts the whole process. That
// unwind carries no exception object, so its handler binds a null reference by
// design; the undefined-behaviour sanitizer's null check is off here, and the
// function is kept out of line so that the check stays off.
__attribute__((no_sanitize("null"), noinline)) int AtBoundary(Road road, KSSO::SnapInfo** snaps,
                                                              short count, KSSO::KSOSUtil* osUtil) {
    try {
        return road(snaps, count, osUtil);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return 1;
    }
}

// The remap and target-side map roads: both need the service connection.
int MapOnTarget(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil, int status,
                MapperOperation operation, const char* failure) {
    SetStatusOfAll(snaps, count, status);
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper =
        InitializeLunMapper(snaps[0], ServiceNumber(osUtil), true);
    if (!mapper->isInitialized()) {
        snaps[0]->logMessage(3, kMapFunction, "%s", kMapperNotInitialized);
        return 1;
    }
    // A record is not mapped by a grant that may not survive this process:
    // it stays requested, so that the host maps or unmaps it again.
    const auto unmapped = [&] {
        if (status == KSSO::SnapMapRequested)
            for (int i = 0; i < count; ++i)
                if (snaps[i]->getSnapStatus() == KSSO::SnapMapped)
                    snaps[i]->setSnapStatus(KSSO::SnapMapRequested);
    };
    bool done = false;
    try {
        done = (mapper.get()->*operation)(snaps, count) == 0;
    } catch (...) {
        // The call's requests never end: its grants are withdrawn.
        unmapped();
        throw;
    }
    // Only a grant that may not survive fails the call: one whose record
    // could not be made durable.
    const bool durable = mapper->endServiceRequests(kMapFunction) !=
                         KSSnapSCSIServerSnapMapper::RequestsEnd::NotDurable;
    if (!durable)
        unmapped();
    if (!done) {
        snaps[0]->logMessage(2, kMapFunction, "%s", failure);
        return 1;
    }
    return durable ? 0 : 1;
}

int DiscoverOnInitiator(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    SetStatusOfAll(snaps, count, KSSO::SnapDiscoverRequested);
    if (!GetLocalIQNAndRefresh(snaps[0], osUtil, {})) {
        snaps[0]->logMessage(2, kMapFunction, "%s", kRefreshFailed);
        return 1;
    }
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper =
        InitializeLunMapper(snaps[0], ServiceNumber(osUtil), false);
    if (mapper->discoverDevices(snaps, count) != 0) {
        snaps[0]->logMessage(3, kMapFunction, "Failed to discover mapped devices.");
        return 1;
    }
    return 0;
}

int MapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    if (snaps == nullptr || snaps[0] == nullptr)
        return 1;
    KSSO::SnapInfo* first = snaps[0];

    // A query that delivers nothing leaves its word at 0.
    int volumeFlags = 0;
    long long actionFlags = 0;
    first->getValue(KSSO::GET_VALUE_VOLUME_FLAGS, &volumeFlags);
    first->getValue64(KSSO::GET_SNAP_ACTION_FLAGS, &actionFlags);
    first->logMessage(1, kMapFunction, "Received map request in KSSCSISrvEngine");
    if (osUtil == nullptr) {
        first->logMessage(3, kMapFunction, "%s", kNoOSUtil);
        return 1;
    }

    if (IsRemap(actionFlags)) {
        return MapOnTarget(snaps, count, osUtil, KSSO::SnapMapped,
                           &KSSnapSCSIServerSnapMapper::reMapLUNs, "Failed to remap LUNs.");
    }
    if (IsTargetSide(volumeFlags)) {
        return MapOnTarget(snaps, count, osUtil, KSSO::SnapMapRequested,
                           &KSSnapSCSIServerSnapMapper::mapLUNs, "Failed to map LUNs.");
    }
    return DiscoverOnInitiator(snaps, count, osUtil);
}

int UnmapOnTarget(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    SetStatusOfAll(snaps, count, KSSO::SnapUnmapRequested);
    // Not tested for isInitialized(): an unconnected mapper reports its own
    // failures per snapshot.
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper =
        InitializeLunMapper(snaps[0], ServiceNumber(osUtil), true);
    const bool done = mapper->unmapLUNs(snaps, count) == 0;
    // Every record was visited: the answer stays the operation's, and the
    // records whose revocation may not be final say so.
    if (mapper->endServiceRequests(kUnmapFunction) !=
        KSSnapSCSIServerSnapMapper::RequestsEnd::Ended)
        for (int i = 0; i < count; ++i)
            if (snaps[i]->getSnapStatus() == KSSO::SnapUnmapped)
                snaps[i]->setSnapStatus(KSSO::SnapUnmapRequested);
    if (!done) {
        snaps[0]->logMessage(3, kUnmapFunction, "Failed to unmap LUNs.");
        return 1;
    }
    return 0;
}

// The devices the host knows for the records, in array order.
std::vector<std::string> MarkReleaseAndCollectDevices(KSSO::SnapInfo** snaps, short count) {
    std::vector<std::string> devices;
    for (int i = 0; i < count; ++i) {
        snaps[i]->setSnapStatus(KSSO::SnapReleaseRequested);
        HostTextBuffer device;
        if (snaps[i]->getMappedSnapDevice(device.data, &device.len) != 0) {
            snaps[0]->logMessage(2, kUnmapFunction, "Failed to get mapped snap device.");
            continue;
        }
        devices.push_back(device.text());
    }
    return devices;
}

int ReleaseOnInitiator(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    std::vector<std::string> devices = MarkReleaseAndCollectDevices(snaps, count);
    int released;
    {
        std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper =
            InitializeLunMapper(snaps[0], ServiceNumber(osUtil), false);
        released = mapper->unDiscoverDevices(snaps, count);
    }
    if (released != 0) {
        snaps[0]->logMessage(3, kUnmapFunction, "Failed to un-discover LUNs.");
        CleanupDevices(snaps, count, osUtil);
        return 1;
    }
    if (!devices.empty() && !GetLocalIQNAndRefresh(snaps[0], osUtil, devices))
        snaps[0]->logMessage(2, kUnmapFunction, "%s", kRefreshFailed);
    return 0;
}

int UnmapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    if (snaps == nullptr || snaps[0] == nullptr)
        return 1;
    KSSO::SnapInfo* first = snaps[0];

    int volumeFlags = 0;
    first->getValue(KSSO::GET_VALUE_VOLUME_FLAGS, &volumeFlags);
    first->logMessage(3, kUnmapFunction, "Received unmap request in KSSCSISrvEngine");
    if (osUtil == nullptr) {
        first->logMessage(3, kUnmapFunction, "%s", kNoOSUtil);
        return 1;
    }

    if (IsTargetSide(volumeFlags))
        return UnmapOnTarget(snaps, count, osUtil);
    return ReleaseOnInitiator(snaps, count, osUtil);
}

}  // namespace

extern "C" {

void ksso_version(short* major, short* minor, short* patch) {
    if (major == nullptr || minor == nullptr || patch == nullptr)
        return;
    *major = 1;
    *minor = 0;
    *patch = 0;
}

int ksso_isSupported(void*, int, intptr_t, intptr_t, short) {
    return 1;
}

int ksso_prepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

int ksso_unprepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 1;
}

int ksso_snapDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

int ksso_isMapped(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

int ksso_mapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    return AtBoundary(MapSnaps, snaps, count, osUtil);
}

int ksso_unmapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    return AtBoundary(UnmapSnaps, snaps, count, osUtil);
}

int ksso_deleteSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

int ksso_revertSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

int ksso_reconcileSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}

}  // extern "C"
