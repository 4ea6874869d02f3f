#include "KSSnapSCSIServerLUNMapper.h"

// TODO(issue 5)
int KSSnapSCSIServerNativeSnapMapper::mapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
