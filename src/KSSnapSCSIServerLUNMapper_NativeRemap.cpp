#include "KSSnapSCSIServerLUNMapper.h"

// TODO(issue 5)
int KSSnapSCSIServerNativeSnapMapper::reMapLUNs(KSSO::SnapInfo**, int) {
    return -1;
}
bool KSSnapSCSIServerNativeSnapMapper::findMappedIQN(std::string&, std::string&, std::string&) {
    return false;
}
