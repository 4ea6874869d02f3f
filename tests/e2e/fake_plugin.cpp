// A stand-in plug-in for the harness's own tests: it answers through the same
// twelve exports and records what it saw in the log and the records.
#include <cstdint>
#include <cstring>
#include <string>

#include "SnapInfo.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Reports the flags the host gave, then marks each record; a record whose UUID
// is "fail" makes the call answer 1.
int Walk(KSSO::SnapInfo** snaps, short count, int status, const char* fn) {
    if (snaps == nullptr || snaps[0] == nullptr)
        return 1;
    int volume = 0;
    long long action = 0;
    snaps[0]->getValue(KSSO::GET_VALUE_VOLUME_FLAGS, &volume);
    snaps[0]->getValue64(KSSO::GET_SNAP_ACTION_FLAGS, &action);
    snaps[0]->logMessage(1, fn, "flags volume=%d action=%lld count=%d", volume, action, count);
    int answer = 0;
    for (short i = 0; i < count; ++i) {
        char uuid[1024];
        short len = 1023;
        std::string u = snaps[i]->getSnapUUID(uuid, &len) == 0 ? uuid : "";
        snaps[i]->setSnapStatus(status);
        snaps[i]->setMetadata(KSSO::SM_MDT_SCSI_TARGET_IQN, ("iqn.2026-12.test:" + u).c_str());
        snaps[i]->logMessage(0, fn, "record %d uuid %s", i, u.c_str());
        if (u == "fail")
            answer = 1;
    }
    return answer;
}
}  // namespace

FAKE_EXPORT void ksso_version(short* a, short* b, short* c) {
    if (a && b && c)
        *a = 9, *b = 9, *c = 9;
}
FAKE_EXPORT int ksso_isSupported(void*, int, intptr_t, intptr_t, short) {
    return 1;
}
FAKE_EXPORT int ksso_prepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
FAKE_EXPORT int ksso_unprepareDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 1;
}
FAKE_EXPORT int ksso_snapDevices(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
FAKE_EXPORT int ksso_isMapped(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
FAKE_EXPORT int ksso_mapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil*) {
    return Walk(snaps, count, KSSO::SnapMapped, "fake::mapSnaps");
}
FAKE_EXPORT int ksso_unmapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil*) {
    return Walk(snaps, count, KSSO::SnapUnmapped, "fake::unmapSnaps");
}
FAKE_EXPORT int ksso_deleteSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
#ifndef FAKE_PLUGIN_PARTIAL
FAKE_EXPORT int ksso_revertSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
FAKE_EXPORT int ksso_reconcileSnaps(KSSO::SnapInfo**, short, KSSO::KSOSUtil*) {
    return 0;
}
extern "C" {
__attribute__((visibility("default"))) int o_logger;
}
#endif
