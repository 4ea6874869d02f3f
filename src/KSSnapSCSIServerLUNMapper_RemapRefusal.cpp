#include "KSSnapSCSIServerLUNMapper.h"

// TODO(issue 4)
int KSSnapSCSIServerSnapMapper::reMapLUNsRefused() {
    return -1;
}
