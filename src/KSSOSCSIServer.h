// The plug-in's exported entry points.
#pragma once

#include <cstdint>

#include "KSDebugLogger.h"
#include "SnapInfo.h"

// Everything else in the plug-in is hidden; the export map lists the same names.
#define KSSO_EXPORT __attribute__((visibility("default")))

extern "C" {
KSSO_EXPORT void ksso_version(short* major, short* minor, short* patch);
KSSO_EXPORT int ksso_isSupported(void* context, int kind, intptr_t arg1, intptr_t arg2, short arg3);
KSSO_EXPORT int ksso_prepareDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_unprepareDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_snapDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_isMapped(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_mapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_unmapSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_deleteSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_revertSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);
KSSO_EXPORT int ksso_reconcileSnaps(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil);

// Built at load, destroyed at unload; the plug-in never writes to it.
KSSO_EXPORT extern KSDebugLogger o_logger;
}
