#include "KSSnapSCSIServerLUNMapper.h"

// TODO(issue 4)
int KSSnapSCSIServerSnapMapper::discoverDevicesCommon(KSSO::SnapInfo**, int,
                                                      const DiscoverVariant&) {
    return -1;
}
int KSSnapSCSIServerSnapMapper::unDiscoverDevicesCommon(KSSO::SnapInfo**, int, const char*) {
    return 1;
}
