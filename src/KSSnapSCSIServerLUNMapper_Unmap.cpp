#include "KSSnapSCSIServerLUNMapper.h"

// TODO(issue 4)
int KSSnapSCSIServerSnapMapper::unmapLUNsCommon(KSSO::SnapInfo**, int, const UnmapVariant&) {
    return 1;
}
int KSSnapSCSIServerNativeSnapMapper::unmapLUNs(KSSO::SnapInfo**, int) {
    return 1;
}
