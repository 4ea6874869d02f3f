#include "KSSnapSCSIServerUtils.h"

// TODO(issue 3)
bool GetClientIQN(KSSO::SnapInfo*, std::string&) {
    return false;
}
bool deleteiSCSIIQNFromiSCSIAdmDb(KsISCSI*, std::string, std::string) {
    return false;
}
