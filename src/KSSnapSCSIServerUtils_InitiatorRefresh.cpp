#include "KSSnapSCSIServerUtils.h"

// TODO(issue 2)
bool GetLocalIQNAndRefresh(KSSO::SnapInfo*, KSSO::KSOSUtil*, std::vector<std::string>) {
    return false;
}
void CleanupDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {}
