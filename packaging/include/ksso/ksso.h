// The exports of the snapshot-engine plug-in libKSSOSCSIServer.so, for a host
// framework that loads it with dlopen and resolves them with dlsym: the
// pointer to ask for is decltype(&ksso_mapSnaps) and so on. The host objects
// the entry points take are declared in SnapInfo.h beside this header.
#pragma once

#include <cstdint>

#include "SnapInfo.h"

// The plug-in's logger object. It is built when the plug-in is loaded and
// destroyed when it is unloaded; a host never touches it.
class KSDebugLogger;

extern "C" {
// Writes 1, 0, 0 when all three pointers are set.
void ksso_version(short* major, short* minor, short* patch);
// Answers 1.
int ksso_isSupported(void* context, int kind, intptr_t arg1, intptr_t arg2, short arg3);

// Answer 0, or 1 for ksso_unprepareDevices: the plug-in has nothing to do there.
int ksso_prepareDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_unprepareDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_snapDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_isMapped(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_deleteSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_revertSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_reconcileSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);

// The first record's flags choose the road: remap, target-side map or
// mount-host discovery; target-side unmap or mount-host release. Map: 0 when
// every record was handled, 1 otherwise. Unmap: 0 when every record was
// visited; a record whose service calls failed carries status 15
// (SnapUnmapRequested).
int ksso_mapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
int ksso_unmapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);

extern KSDebugLogger o_logger;
}
