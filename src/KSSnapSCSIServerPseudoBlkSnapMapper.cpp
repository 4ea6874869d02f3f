/*
 * Connects pseudo-block snapshots to the routines shared by the mappers: unmapping, discovery and
 * release pass the records on unchanged, with the function name to log under and, where needed, a
 * variant that selects behaviour. Remap requests are refused without looking at the records.
 */
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

int KSSnapSCSIServerPseudoBlkSnapMapper::unmapLUNs(KSSO::SnapInfo** snaps, int count) {
    // The final false means that a record without a target IQN still goes through the service
    // calls instead of counting as unmapped.
    static const UnmapVariant kVariant{"KSSnapSCSIServerPseudoBlkSnapMapper::unmapLUNs",
                                       "Failed to find Client IQN for unmap operation.", false};
    return unmapLUNsCommon(snaps, count, kVariant);
}

// The login names the bare host: only the portal is added with its port.
int KSSnapSCSIServerPseudoBlkSnapMapper::discoverDevices(KSSO::SnapInfo** snaps, int count) {
    static const DiscoverVariant kVariant{"KSSnapSCSIServerPseudoBlkSnapMapper::discoverDevices",
                                          false};
    return discoverDevicesCommon(snaps, count, kVariant);
}

int KSSnapSCSIServerPseudoBlkSnapMapper::unDiscoverDevices(KSSO::SnapInfo** snaps, int count) {
    return unDiscoverDevicesCommon(snaps, count,
                                   "KSSnapSCSIServerPseudoBlkSnapMapper::unDiscoverDevices");
}

int KSSnapSCSIServerPseudoBlkSnapMapper::reMapLUNs(KSSO::SnapInfo**, int) {
    return reMapLUNsRefused();
}
