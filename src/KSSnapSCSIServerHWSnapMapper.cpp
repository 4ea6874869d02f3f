#include "KSSnapSCSIServerHWSnapMapper.h"

// TODO(issue 4)
int KSSnapSCSIServerHWSnapMapper::mapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
int KSSnapSCSIServerHWSnapMapper::unmapLUNs(KSSO::SnapInfo**, int) {
    return 1;
}
int KSSnapSCSIServerHWSnapMapper::discoverDevices(KSSO::SnapInfo**, int) {
    return -1;
}
int KSSnapSCSIServerHWSnapMapper::unDiscoverDevices(KSSO::SnapInfo**, int) {
    return 1;
}
int KSSnapSCSIServerHWSnapMapper::reMapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
