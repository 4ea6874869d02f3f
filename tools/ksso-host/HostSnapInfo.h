// The host snapshot record the harness hands to the plug-in, over one record of
// the snapshot-set file. It behaves as a careful host framework would: texts
// that do not fit the caller's buffer are refused, never cut.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "Printer.h"
#include "SnapInfo.h"
#include "SnapshotSet.h"

namespace ksso {
namespace harness {

// The flags of the request as this run sends them.
struct RequestFlags {
    int volumeFlags = 0;
    long long actionFlags = 0;
};

class HostSnapInfo final : public KSSO::SnapInfo {
public:
    // `record` and `sink` must outlive this object; `index` names the record in logs.
    HostSnapInfo(SnapshotRecord& record, size_t index, const RequestFlags& flags, LogSink& sink)
        : record_(record), index_(index), flags_(flags), sink_(sink) {}
    HostSnapInfo(const HostSnapInfo&) = delete;
    HostSnapInfo& operator=(const HostSnapInfo&) = delete;
    ~HostSnapInfo() = default;

    // A 16-bit length counts characters; the buffer holds one more for the
    // terminator (the plug-in offers 1023 in a 1024-byte buffer).
    int getSnapUUID(char* buf, short* len) override;
    bool testSnapFlag(int mask) override;
    int getSnapStatus() override;
    int setSnapStatus(int code) override;
    int getMappedSnapDevice(char* buf, short* len) override;
    int setMappedSnapDevice(const char* path) override;
    // Here the length counts the bytes offered, terminator included: when they
    // are too few the answer is 2 and *len is the size needed, so that a buffer
    // of exactly that size and that length succeeds.
    int getMetadata(int key, char* buf, short* len) override;
    int logText(int level, const char* text) override;
    int logMessage(int level, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    int getSnapSubNumber() override;
    short getSnapEngineId() override;
    int setMetadata(int key, const char* value) override;
    int getValue(int id, int* value) override;
    int getSnapDeviceNumber() override;
    long long getSnapId() override;
    bool getSnapDeviceDetails(std::string& details) override;
    // The 32-bit length is the buffer's size, terminator included; 0 on return
    // means the host knows no client initiator.
    int getClientInitiatorIQN(char* buf, int* len) override;
    int getValue64(int id, long long* value) override;

    // Whether the plug-in set this metadata key during the request, even to
    // the value it had already.
    bool wroteMetadata(int key) const { return written_.count(key) != 0; }

private:
    int CopyText(const char* what, const std::string& text, char* buf, short* len);

    SnapshotRecord& record_;
    size_t index_;
    RequestFlags flags_;
    LogSink& sink_;
    std::set<int> written_;
};

// Copies `text` and a terminator into `buf` when `text.size() + 1 <= capacity`.
bool CopyWithTerminator(const std::string& text, char* buf, size_t capacity);

}  // namespace harness
}  // namespace ksso
