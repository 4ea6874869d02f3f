/*
 * Serves a plug-in's reads and writes from one snapshot record held by reference, so what the
 * setters store is at once in the caller's record. Request flags are a copy kept beside it, and
 * the keys set through setMetadata() are remembered for wroteMetadata(). Getters that fill a
 * buffer share CopyWithTerminator(), but they differ in what the incoming length counts, so each
 * converts it to a capacity itself.
 */
#include "HostSnapInfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ksso {
namespace harness {

namespace {
constexpr int kOk = 0;
constexpr int kFailed = 1;
}  // namespace

// Nothing is written unless text and terminator both fit: 5 characters need a capacity of 6.
bool CopyWithTerminator(const std::string& text, char* buf, size_t capacity) {
    if (buf == nullptr || text.size() + 1 > capacity)
        return false;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

// An empty text is a failure here, so a record without a UUID or mapped device answers as having
// none. On failure *len keeps its value; on success it becomes the character count, which cannot
// exceed the short that came in.
int HostSnapInfo::CopyText(const char* what, const std::string& text, char* buf, short* len) {
    if (text.empty() || len == nullptr || *len < 0)
        return kFailed;
    if (!CopyWithTerminator(text, buf, static_cast<size_t>(*len) + 1)) {
        sink_.HostNote("record " + std::to_string(index_) + ": the " + what + " (" +
                       std::to_string(text.size()) + " bytes) does not fit the " +
                       std::to_string(*len) + " the plug-in offered; answered a failure");
        return kFailed;
    }
    *len = static_cast<short>(text.size());
    return kOk;
}

int HostSnapInfo::getSnapUUID(char* buf, short* len) {
    return CopyText("snapshot UUID", record_.uuid, buf, len);
}

// One flag is known to the record. A mask with several bits is true as soon as it includes that
// one, and other bits alone give false.
bool HostSnapInfo::testSnapFlag(int mask) {
    int flags = record_.multiTargetFlag ? KSSO::SNAP_FLAG_MULTI_TARGET : 0;
    return (flags & mask) != 0;
}

int HostSnapInfo::getSnapStatus() {
    return record_.status;
}

int HostSnapInfo::setSnapStatus(int code) {
    record_.status = code;
    return kOk;
}

int HostSnapInfo::getMappedSnapDevice(char* buf, short* len) {
    return CopyText("mapped device path", record_.mappedDevice, buf, len);
}

int HostSnapInfo::setMappedSnapDevice(const char* path) {
    if (path == nullptr)
        return kFailed;
    record_.mappedDevice = path;
    return kOk;
}

int HostSnapInfo::getMetadata(int key, char* buf, short* len) {
    // A null buf fails even when just the size is wanted; to ask for the size, pass a real buffer
    // with a length of 0.
    if (buf == nullptr || len == nullptr)
        return kFailed;
    auto it = record_.metadata.find(key);
    if (it == record_.metadata.end())
        return kFailed;
    size_t needed = it->second.size() + 1;
    if (needed > kMaxMetadataValue + 1)
        return kFailed;  // the size could not be told in a 16-bit length
    // For a 10-byte value needed is 11: a *len of 10 is answered with 11 and the too-small code,
    // while a *len of 11 succeeds and comes back as 10, the terminator no longer counted.
    if (*len < 0 || needed > static_cast<size_t>(*len)) {
        *len = static_cast<short>(needed);
        return KSSO::SM_MDT_BUFFER_TOO_SMALL;
    }
    CopyWithTerminator(it->second, buf, needed);
    *len = static_cast<short>(it->second.size());
    return kOk;
}

// The null function name sets these entries apart from those of logMessage(), which passes an
// empty string when it has no name.
int HostSnapInfo::logText(int level, const char* text) {
    sink_.PluginLog(index_, level, nullptr, text ? text : "");
    return kOk;
}

int HostSnapInfo::logMessage(int level, const char* function, const char* format, ...) {
    std::string text;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        va_list copy;
        // The measuring pass uses up the list it is given, so it works on a copy and args stays
        // fresh for the pass that writes.
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            text.resize(static_cast<size_t>(n));
            // The size passed is one more than the text, because vsnprintf counts the terminator;
            // it lands on the string's own.
            std::vsnprintf(&text[0], text.size() + 1, format, args);
        }
        va_end(args);
    }
    sink_.PluginLog(index_, level, function ? function : "", text);
    return kOk;
}

int HostSnapInfo::getSnapSubNumber() {
    return record_.subNumber;
}

short HostSnapInfo::getSnapEngineId() {
    return record_.engineId;
}

int HostSnapInfo::setMetadata(int key, const char* value) {
    if (value == nullptr)
        return kFailed;
    // The record changes at once, and the key is noted even if the value is the same as before.
    record_.metadata[key] = value;
    written_.insert(key);
    return kOk;
}

int HostSnapInfo::getValue(int id, int* value) {
    if (value == nullptr)
        return kFailed;
    // Stays empty for an id not handled below, so the call fails and the caller's *value is left
    // untouched.
    std::optional<int> answer;
    switch (id) {
        case KSSO::GET_VALUE_SUBCLINET_ID:
            answer = record_.subclientId;
            break;
        case KSSO::GET_VALUE_MOUNT_HOST_ID:
            answer = record_.mountHostId;
            break;
        case KSSO::GET_VALUE_VOLUME_FLAGS:
            // This one comes from the request's flags, not from the record.
            answer = flags_.volumeFlags;
            break;
        case KSSO::GET_SCSI_SERVER_MNT_HOST_ID:
            answer = record_.scsiServerHostId;
            break;
        default:
            break;
    }
    if (!answer)
        return kFailed;
    *value = *answer;
    return kOk;
}

int HostSnapInfo::getSnapDeviceNumber() {
    return record_.deviceNumber;
}

long long HostSnapInfo::getSnapId() {
    return record_.id;
}

bool HostSnapInfo::getSnapDeviceDetails(std::string& details) {
    details = record_.deviceDetails;
    return true;
}

int HostSnapInfo::getClientInitiatorIQN(char* buf, int* len) {
    if (buf == nullptr || len == nullptr || *len <= 0)
        return kFailed;
    // Here *len is already the whole buffer, so nothing is added: a 20-character name needs a *len
    // of at least 21. Unlike in CopyText(), an empty name succeeds, with a bare terminator and a
    // length of 0.
    if (!CopyWithTerminator(record_.clientInitiatorIQN, buf, static_cast<size_t>(*len))) {
        sink_.HostNote("record " + std::to_string(index_) + ": the client initiator IQN (" +
                       std::to_string(record_.clientInitiatorIQN.size()) +
                       " bytes) does not fit the " + std::to_string(*len) +
                       " the plug-in offered; answered a failure");
        return kFailed;
    }
    *len = static_cast<int>(record_.clientInitiatorIQN.size());
    return kOk;
}

int HostSnapInfo::getValue64(int id, long long* value) {
    if (value == nullptr || id != KSSO::GET_SNAP_ACTION_FLAGS)
        return kFailed;
    *value = flags_.actionFlags;
    return kOk;
}

}  // namespace harness
}  // namespace ksso
