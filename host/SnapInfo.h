// The host snapshot framework's objects, as the plug-in sees them: what a host
// implements and hands to ksso_mapSnaps and ksso_unmapSnaps (ksso.h).
//
// The vtable layout of both classes is the ABI a host framework compiles
// against: the pure virtual functions follow the host interface order exactly.
// Never reorder them and never insert one.
//
// Return conventions, unless a function says otherwise:
// - An int answer of 0 means success; any other value is a failure, and the
//   plug-in then uses nothing the call wrote.
// - Texts are narrow, NUL-terminated strings. For a (char* buf, short* len)
//   pair the plug-in sets *len to what it offers, one byte less than the
//   buffer it passes (1023 of 1024, 4095 of 4096): a host writes at most *len
//   text bytes plus the terminating NUL. On success it may set *len to the
//   text's length without the NUL; the plug-in reads the text up to its NUL,
//   bounded by the buffer, and never trusts *len for that.
// - Identifiers, device paths and UUIDs are compared exactly, byte for byte.
//
// Log levels (logText, logMessage): from 0, the most detailed, to 3, the most
// important. The plug-in filters nothing: a host shows or keeps what its own
// settings ask for.
//
// Threads: every plug-in call runs to completion on the calling thread and
// starts no thread. It calls the objects of its own request only, never after
// it returned, and never deletes them. Calls of several threads at once are
// allowed as long as no two of them share a SnapInfo object; a KSOSUtil that
// concurrent calls share must be safe to call from several threads.
#pragma once

#include <string>

namespace KSSO {

// Value ids for SnapInfo::getValue (32-bit answers) and getValue64 (64-bit).
// Each id is served by one getter only; the plug-in never asks the other one.
// An id the host does not have: answer non-zero and leave *value alone (the
// plug-in starts every word at 0, so such a flag word reads as no flags).
enum : int {
    GET_VALUE_SUBCLINET_ID = 1,        // getValue: the snapshot's subclient id
    GET_VALUE_MOUNT_HOST_ID = 4,       // getValue: the client id of the mount host
    GET_VALUE_VOLUME_FLAGS = 14,       // getValue: the volume flags (bits below)
    GET_SNAP_ACTION_FLAGS = 24,        // getValue64: the action flags (bits below)
    GET_SCSI_SERVER_MNT_HOST_ID = 28,  // getValue: the client id of the SCSI server host
};

// The flag bits the plug-in reads, from the request's first record only.
// Volume flags, GET_VALUE_VOLUME_FLAGS: set on the storage host (SCSI server,
// target side: export and grant, or revoke and delete); clear on the mount
// host (initiator side: log in and find the device, or log off).
constexpr int VOLUME_FLAG_TARGET_SIDE_BIT = 5;
constexpr int VOLUME_FLAG_TARGET_SIDE = 1 << VOLUME_FLAG_TARGET_SIDE_BIT;
// Action flags, GET_SNAP_ACTION_FLAGS: on ksso_mapSnaps, move developer
// snapshots' grants to another initiator (remap). It wins over the volume
// flag; ksso_unmapSnaps does not read the action flags.
constexpr int SNAP_ACTION_FLAG_REMAP_BIT = 37;
constexpr long long SNAP_ACTION_FLAG_REMAP = 1LL << SNAP_ACTION_FLAG_REMAP_BIT;

// Metadata keys for SnapInfo::getMetadata / setMetadata. The storage host's
// map writes both; the mount host reads them back: the hand-over between the
// two hosts. SM_MDT_SCSI_LUN_PROP reads "<lun number>|<lun serial>|<initiator>";
// a field may be empty.
enum : int {
    SM_MDT_SCSI_LUN_PROP = 114,
    SM_MDT_SCSI_TARGET_IQN = 115,
};

// Snapshot status codes: the plug-in writes one to every record before it
// starts, and overwrites it per record as each succeeds or fails.
enum : int {
    SnapMapped = 9,              // before a remap; after a LUN is mapped or remapped
    SnapMapRequested = 11,       // before target-side mapping
    SnapDeviceFound = 12,        // the device was found on the mount host
    SnapDiscoverRequested = 13,  // before discovery; again when discovery fails
    SnapUnmapped = 14,           // the target is gone
    SnapUnmapRequested = 15,     // before target-side unmapping; again when it fails
    SnapDeviceReleased = 18,     // the device was released on the mount host
    SnapReleaseRequested = 19,   // before release on the mount host
};

// getMetadata answer: the buffer is too small, *len now holds the size needed.
constexpr int SM_MDT_BUFFER_TOO_SMALL = 2;

// The snapshot flag that selects the GUID-bearing snapshot-device target name.
constexpr int SNAP_FLAG_MULTI_TARGET = 0x8000;

class SnapInfo {
public:
    // The snapshot's UUID text. *len in: 1023 (buffer 1024). 0 = the buffer
    // holds it (an empty text is accepted); non-zero = none.
    virtual int getSnapUUID(char* buf, short* len) = 0;
    // Whether the snapshot flag mask is set; the plug-in tests only
    // SNAP_FLAG_MULTI_TARGET.
    virtual bool testSnapFlag(int mask) = 0;
    // The status code last set (codes above).
    virtual int getSnapStatus() = 0;
    // The answer is not tested (nor that of setMappedSnapDevice).
    virtual int setSnapStatus(int code) = 0;
    // The snapshot's device path on this host, as setMappedSnapDevice stored
    // it. *len in: 1023. Non-zero = the host knows no device for it.
    virtual int getMappedSnapDevice(char* buf, short* len) = 0;
    // Stores the device found on the mount host; "" clears it.
    virtual int setMappedSnapDevice(const char* path) = 0;
    // The value of a metadata key. *len in: what the buffer offers (4095 of
    // 4096 at first). 0 = the value is in the buffer, NUL-terminated.
    // SM_MDT_BUFFER_TOO_SMALL = it does not fit: set *len to the size needed
    // counting the NUL (at most 32767); the plug-in asks again with a buffer
    // of that many bytes and that *len, at most three times. A missing key:
    // any other answer, for example 1; an empty value counts as missing too.
    virtual int getMetadata(int key, char* buf, short* len) = 0;
    // One message of the initiator refresh: a level (above) and the text.
    virtual int logText(int level, const char* text) = 0;
    // Every other message: a level, the plug-in's function name (for example
    // "KSSnapSCSIServerUtils::ParseSCSILunDetails", or a bare "reMapLUNs")
    // and a printf-style format with its arguments. The plug-in logs through
    // the request's first record as a rule.
    virtual int logMessage(int level, const char* function, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    // Part of the target name of a snapshot with SNAP_FLAG_MULTI_TARGET.
    virtual int getSnapSubNumber() = 0;
    // The snapshot engine: 1 and 53 select the pseudo-block mapper.
    virtual short getSnapEngineId() = 0;
    // Stores a metadata value (keys above); the answer is not tested.
    virtual int setMetadata(int key, const char* value) = 0;
    // A 32-bit value by id: GET_VALUE_SUBCLINET_ID, GET_VALUE_MOUNT_HOST_ID,
    // GET_VALUE_VOLUME_FLAGS, GET_SCSI_SERVER_MNT_HOST_ID. 0 = *value is set.
    virtual int getValue(int id, int* value) = 0;
    // Shown in the mount host's per-record messages.
    virtual int getSnapDeviceNumber() = 0;
    // The snapshot's id, part of the target names.
    virtual long long getSnapId() = 0;
    // What the host knows of the snapshot's mounted device; the plug-in hands
    // it back in the refresh device list after a failed release. An empty
    // text means not mounted. The answer is not tested.
    virtual bool getSnapDeviceDetails(std::string& details) = 0;
    // The mount host's initiator name, when the host's record has one. *len
    // in: 1024 (the whole buffer; this one length is an int and counts the
    // NUL's byte in). 1 = failure. Any other answer with *len set to 0 = the
    // host has none (the registry's sSCSIServerClientIQN is used); with *len
    // not 0 the buffer holds the NUL-terminated name.
    virtual int getClientInitiatorIQN(char* buf, int* len) = 0;
    // A 64-bit value by id: GET_SNAP_ACTION_FLAGS only. 0 = *value is set.
    virtual int getValue64(int id, long long* value) = 0;

protected:
    // The plug-in never deletes host objects.
    ~SnapInfo() = default;
};

class KSOSUtil {
public:
    // Refreshes this host's iSCSI initiator around discovery and release.
    // reserved: always 0. initiators: this host's initiator name, then a
    // null entry. devices: the device paths just released, or after a failed
    // release the records' device details, each a text, then a null entry (a
    // list of the null entry alone before discovery). Both arrays and their
    // texts belong to the plug-in and live only during the call. The answer
    // is not tested.
    virtual int refreshISCSIInitiator(int reserved, const char** initiators,
                                      const char** devices) = 0;
    // This host's initiator name. reserved: always 0; *len in: 1023 (buffer
    // 1024). true with a NUL-terminated name in the buffer; false, or an empty
    // name, fails the discovery before it starts.
    virtual bool getLocalInitiatorIQN(int reserved, char* buf, short* len) = 0;
    // The service number; its low 32 bits go to the target service's connect
    // call, unread.
    virtual long long getServiceNumber() = 0;

protected:
    ~KSOSUtil() = default;
};

}  // namespace KSSO
