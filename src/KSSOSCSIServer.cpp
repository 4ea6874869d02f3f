#include "KSSOSCSIServer.h"

KSDebugLogger o_logger;

extern "C" {
void ksso_version(short*, short*, short*) {}
int ksso_isSupported(void*, int, intptr_t, intptr_t, short) {
    return 1;
}
int ksso_prepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
int ksso_unprepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 1;
}
int ksso_snapDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
int ksso_isMapped(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
int ksso_mapSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 1;
}  // TODO(issue 2)
int ksso_unmapSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 1;
}  // TODO(issue 2)
int ksso_deleteSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
int ksso_revertSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
int ksso_reconcileSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
}
