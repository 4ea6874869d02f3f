#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

// TODO(issue 5)
int KSSnapSCSIServerPseudoBlkSnapMapper::mapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
