// The host snapshot framework's objects, as the plug-in sees them.
//
// The vtable layout of both classes is the ABI a host framework compiles
// against: the pure virtual functions follow the host interface order exactly.
// Never reorder them and never insert one.
#pragma once

#include <string>

namespace KSSO {

// Value ids for SnapInfo::getValue / getValue64.
enum : int {
    GET_VALUE_SUBCLINET_ID = 1,
    GET_VALUE_MOUNT_HOST_ID = 4,
    GET_VALUE_VOLUME_FLAGS = 14,
    GET_SNAP_ACTION_FLAGS = 24,
    GET_SCSI_SERVER_MNT_HOST_ID = 28,
};

// Metadata keys for SnapInfo::getMetadata / setMetadata.
enum : int {
    SM_MDT_SCSI_LUN_PROP = 114,
    SM_MDT_SCSI_TARGET_IQN = 115,
};

// Snapshot status codes.
enum : int {
    SnapMapped = 9,
    SnapMapRequested = 11,
    SnapDeviceFound = 12,
    SnapDiscoverRequested = 13,
    SnapUnmapped = 14,
    SnapUnmapRequested = 15,
    SnapDeviceReleased = 18,
    SnapReleaseRequested = 19,
};

// getMetadata answer: the buffer is too small, *len now holds the size needed.
constexpr int SM_MDT_BUFFER_TOO_SMALL = 2;

// The snapshot flag that selects the GUID-bearing snapshot-device target name.
constexpr int SNAP_FLAG_MULTI_TARGET = 0x8000;

class SnapInfo {
public:
    virtual int getSnapUUID(char* buf, short* len) = 0;
    virtual bool testSnapFlag(int mask) = 0;
    virtual int getSnapStatus() = 0;
    virtual int setSnapStatus(int code) = 0;
    virtual int getMappedSnapDevice(char* buf, short* len) = 0;
    virtual int setMappedSnapDevice(const char* path) = 0;
    virtual int getMetadata(int key, char* buf, short* len) = 0;
    virtual int logText(int level, const char* text) = 0;
    virtual int logMessage(int level, const char* function, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual int getSnapSubNumber() = 0;
    virtual short getSnapEngineId() = 0;
    virtual int setMetadata(int key, const char* value) = 0;
    virtual int getValue(int id, int* value) = 0;
    virtual int getSnapDeviceNumber() = 0;
    virtual long long getSnapId() = 0;
    virtual bool getSnapDeviceDetails(std::string& details) = 0;
    virtual int getClientInitiatorIQN(char* buf, int* len) = 0;
    virtual int getValue64(int id, long long* value) = 0;

protected:
    // The plug-in never deletes host objects.
    ~SnapInfo() = default;
};

class KSOSUtil {
public:
    virtual int refreshISCSIInitiator(int reserved, const char** initiators,
                                      const char** devices) = 0;
    virtual bool getLocalInitiatorIQN(int reserved, char* buf, short* len) = 0;
    virtual long long getServiceNumber() = 0;

protected:
    ~KSOSUtil() = default;
};

}  // namespace KSSO
