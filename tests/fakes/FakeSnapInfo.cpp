/*
 * Plays one host snapshot record for tests. Each operation takes the shared lock, notes the call,
 * and then answers from a hook if one is set for it, or else from the record's fields. The setters
 * for status, mapped device and metadata change those same fields, so a later read sees what the
 * code under test wrote. Separate lists keep the writes and the lengths offered, for assertions
 * afterwards.
 */
#include "FakeSnapInfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Journal.h"

namespace fakes {

namespace {

// Copies text into buf as a host would: at most *len characters, then a NUL.
int CopyOut(const std::string& text, char* buf, short* len) {
    // A negative length must be refused before the casts below, which would turn it into a huge
    // size.
    if (*len < 0)
        return 1;
    // Text that does not fit is cut and still answered with 0: "uuid-1" with *len of 4 gives
    // "uuid" and *len stays 4. The terminator lands at buf[4], so the buffer needs *len + 1 bytes.
    size_t n = text.size() < static_cast<size_t>(*len) ? text.size() : static_cast<size_t>(*len);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    *len = static_cast<short>(n);
    return 0;
}

}  // namespace

// Writes the call twice: plain in this record's own list, and with the record's name in front in
// the shared journal, such as "snap0.getSnapId", so that calls on several records can be told
// apart in order.
void FakeSnapInfo::note(const std::string& call) {
    calls.push_back(call);
    Record(name + "." + call);
}

std::vector<std::string> FakeSnapInfo::logTexts() const {
    fakes::CallGuard guard;
    std::vector<std::string> out;
    for (const LogLine& l : logs)
        out.push_back(l.text);
    return out;
}

int FakeSnapInfo::getSnapUUID(char* buf, short* len) {
    fakes::CallGuard guard;
    // Taken before the hook or the copy can change *len, so the test sees the length the caller
    // really offered.
    uuidLengths.push_back(*len);
    note("getSnapUUID");
    if (getSnapUUIDHook)
        return getSnapUUIDHook(buf, len);
    if (uuidAnswer != 0)
        return uuidAnswer;
    return CopyOut(uuid, buf, len);
}

bool FakeSnapInfo::testSnapFlag(int mask) {
    fakes::CallGuard guard;
    note("testSnapFlag(" + std::to_string(mask) + ")");
    // Any other mask answers false, whatever multiTargetFlag says.
    return mask == KSSO::SNAP_FLAG_MULTI_TARGET && multiTargetFlag;
}

int FakeSnapInfo::getSnapStatus() {
    fakes::CallGuard guard;
    note("getSnapStatus");
    return status;
}

int FakeSnapInfo::setSnapStatus(int code) {
    fakes::CallGuard guard;
    note("setSnapStatus(" + std::to_string(code) + ")");
    status = code;
    statusWrites.push_back(code);
    return 0;
}

int FakeSnapInfo::getMappedSnapDevice(char* buf, short* len) {
    fakes::CallGuard guard;
    mappedDeviceLengths.push_back(*len);
    note("getMappedSnapDevice");
    if (getMappedSnapDeviceHook)
        return getMappedSnapDeviceHook(buf, len);
    if (mappedDeviceAnswer != 0)
        return mappedDeviceAnswer;
    return CopyOut(mappedDevice, buf, len);
}

int FakeSnapInfo::setMappedSnapDevice(const char* path) {
    fakes::CallGuard guard;
    // A std::string must not be built from a null pointer, so null is stored as the text "(null)",
    // which a later read then returns.
    std::string p = path ? path : "(null)";
    note("setMappedSnapDevice(" + p + ")");
    mappedDevice = p;
    mappedDeviceWrites.push_back(p);
    return 0;
}

int FakeSnapInfo::getMetadata(int key, char* buf, short* len) {
    fakes::CallGuard guard;
    metadataReads.push_back({key, *len});
    note("getMetadata(" + std::to_string(key) + ")");
    if (getMetadataHook)
        return getMetadataHook(key, buf, len);
    auto it = metadata.find(key);
    // An unknown key leaves buf and *len as they were.
    if (it == metadata.end())
        return 1;
    // The size needed counts the terminator.
    size_t needed = it->second.size() + 1;
    // Here *len is the whole buffer size, terminator included, unlike in CopyOut. The value "abc"
    // needs 4: with *len of 3 nothing is copied and *len becomes 4, so the caller can retry with
    // that size. On success *len is 3, without the terminator.
    if (*len < 0 || needed > static_cast<size_t>(*len)) {
        *len = static_cast<short>(needed);
        return KSSO::SM_MDT_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, it->second.c_str(), needed);
    *len = static_cast<short>(it->second.size());
    return 0;
}

int FakeSnapInfo::logText(int level, const char* text) {
    fakes::CallGuard guard;
    std::string t = text ? text : "(null)";
    note("logText(" + std::to_string(level) + "," + t + ")");
    texts.emplace_back(level, t);
    return 0;
}

int FakeSnapInfo::logMessage(int level, const char* function, const char* format, ...) {
    fakes::CallGuard guard;
    va_list args;
    va_start(args, format);
    // Formatting takes two passes, one to measure and one to write. The first pass uses up its
    // argument list, so it works on a copy and leaves args intact for the second.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed includes the terminator, which falls on the string's own closing NUL. An
    // empty result or a formatting error leaves the text empty, and the line is still logged.
    if (n > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    std::string fn = function ? function : "(null)";
    note("logMessage(" + std::to_string(level) + "," + fn + "," + text + ")");
    logs.push_back({level, fn, text});
    return 0;
}

int FakeSnapInfo::getSnapSubNumber() {
    fakes::CallGuard guard;
    note("getSnapSubNumber");
    return subNumber;
}

short FakeSnapInfo::getSnapEngineId() {
    fakes::CallGuard guard;
    note("getSnapEngineId");
    return engineId;
}

int FakeSnapInfo::setMetadata(int key, const char* value) {
    fakes::CallGuard guard;
    std::string v = value ? value : "(null)";
    note("setMetadata(" + std::to_string(key) + "," + v + ")");
    // Replaces any earlier value of the key, while metadataWrites keeps each write in order.
    metadata[key] = v;
    metadataWrites.emplace_back(key, v);
    return 0;
}

int FakeSnapInfo::getValue(int id, int* value) {
    fakes::CallGuard guard;
    note("getValue(" + std::to_string(id) + ")");
    auto it = values.find(id);
    if (it == values.end())
        return 1;
    *value = it->second;
    return 0;
}

int FakeSnapInfo::getSnapDeviceNumber() {
    fakes::CallGuard guard;
    note("getSnapDeviceNumber");
    return deviceNumber;
}

long long FakeSnapInfo::getSnapId() {
    fakes::CallGuard guard;
    note("getSnapId");
    return snapId;
}

bool FakeSnapInfo::getSnapDeviceDetails(std::string& details) {
    fakes::CallGuard guard;
    note("getSnapDeviceDetails");
    if (!deviceDetailsAnswer)
        return false;
    details = deviceDetails;
    return true;
}

int FakeSnapInfo::getClientInitiatorIQN(char* buf, int* len) {
    fakes::CallGuard guard;
    clientInitiatorLengths.push_back(*len);
    note("getClientInitiatorIQN");
    if (getClientInitiatorIQNHook)
        return getClientInitiatorIQNHook(buf, len);
    if (clientInitiatorAnswer != 0)
        return clientInitiatorAnswer;
    // This length counts the terminator, so *len of 5 yields at most 4 characters. Zero or less is
    // refused because *len - 1 would be negative and turn huge in the cast.
    if (*len <= 0)
        return 1;
    size_t n = clientInitiatorIQN.size() < static_cast<size_t>(*len - 1)
                   ? clientInitiatorIQN.size()
                   : static_cast<size_t>(*len - 1);
    std::memcpy(buf, clientInitiatorIQN.data(), n);
    buf[n] = '\0';
    *len = static_cast<int>(n);
    return 0;
}

int FakeSnapInfo::getValue64(int id, long long* value) {
    fakes::CallGuard guard;
    note("getValue64(" + std::to_string(id) + ")");
    auto it = values64.find(id);
    if (it == values64.end())
        return 1;
    *value = it->second;
    return 0;
}

}  // namespace fakes
