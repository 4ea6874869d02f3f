#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

// TODO(issue 4)
int KSSnapSCSIServerPseudoBlkSnapMapper::unmapLUNs(KSSO::SnapInfo**, int) {
    return 1;
}
int KSSnapSCSIServerPseudoBlkSnapMapper::discoverDevices(KSSO::SnapInfo**, int) {
    return -1;
}
int KSSnapSCSIServerPseudoBlkSnapMapper::unDiscoverDevices(KSSO::SnapInfo**, int) {
    return 1;
}
int KSSnapSCSIServerPseudoBlkSnapMapper::reMapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
