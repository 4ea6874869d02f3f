/*
 * Translates between Request values and the bytes on tgtd's control socket, and puts requests and
 * error codes into tgtadm's words for messages. An exchange uses Encode() for what is sent, then
 * DecodeAnswerHeader() on the first eight bytes that come back, and ErrorWords() when the error in
 * them is not zero. Describe() stands apart from that path and serves only messages, so it hides
 * passwords while Encode() sends them as given. The functions keep no state between calls and
 * check nothing about whether a request makes sense.
 */
#include "scsitarget/tgt/TgtdProtocol.h"

#include <algorithm>
#include <cstring>

#include "config/ChapSecrets.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace tgtproto {
namespace {

// Each offset is the one before plus that field's width: 4 bytes, except 64 for the driver name
// and 8 each for the session id and the LUN. So 80 + 8 = 88 and 88 + 8 = 96.
constexpr size_t kModeAt = 0;
constexpr size_t kOpAt = 4;
constexpr size_t kDriverAt = 8;
constexpr size_t kLengthAt = 72;
constexpr size_t kTidAt = 76;
constexpr size_t kSidAt = 80;
constexpr size_t kLunAt = 88;
constexpr size_t kCidAt = 96;
constexpr size_t kHostNumberAt = 100;
constexpr size_t kDeviceTypeAt = 104;
constexpr size_t kAccountDirectionAt = 108;
constexpr size_t kPackAt = 112;
constexpr size_t kForceAt = 116;
// These two stop the build when the offsets no longer meet the sizes in the header: 116 + 4 = 120
// and 8 + 64 = 72.
static_assert(kForceAt + 4 == kRequestHeaderBytes, "the request header ends with force");
static_assert(kDriverAt + kDriverNameBytes == kLengthAt, "the driver name fills 64 bytes");

// The type of `value` sets how many bytes are written, so the Request field types are part of the
// layout: an int32_t tid fills 4 bytes, a uint64_t lun 8. The caller must have sized `out`
// already. The bytes go out in the host's order.
template <typename T>
void Put(std::string& out, size_t at, T value) {
    std::memcpy(&out[at], &value, sizeof value);
}

// The words are those tgtadm takes after --mode, hence "logicalunit" and "conn". A number outside
// the enum gives "?".
const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::System:
            return "system";
        case Mode::Target:
            return "target";
        case Mode::Device:
            return "logicalunit";
        case Mode::Portal:
            return "portal";
        case Mode::Lld:
            return "lld";
        case Mode::Session:
            return "session";
        case Mode::Connection:
            return "conn";
        case Mode::Account:
            return "account";
    }
    return "?";
}

const char* OpName(Op op) {
    switch (op) {
        case Op::New:
            return "new";
        case Op::Delete:
            return "delete";
        case Op::Show:
            return "show";
        case Op::Bind:
            return "bind";
        case Op::Unbind:
            return "unbind";
        case Op::Update:
            return "update";
        case Op::Stats:
            return "stat";
        case Op::Start:
            return "start";
        case Op::Stop:
            return "stop";
    }
    return "?";
}

// An account request's body with its password hidden: tgtadm puts it last,
// and tgtd takes everything after "password=" for it.
std::string BodyShown(const std::string& body) {
    // A match counts only at the start of the body or after a comma, so "password=" inside a user
    // name does not end the search. In "user=a,password=b" the match is at 7, after the comma at
    // 6, and the text is kept up to and including the equals sign.
    const std::string key = "password=";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        if (at == 0 || body[at - 1] == ',')
            return body.substr(0, at + key.size()) + config::kRedacted;
    }
    return body;
}

}  // namespace

std::string Encode(const Request& r) {
    // An empty body adds nothing, not even a NUL, so such a request is the bare 120 bytes.
    const size_t bodyBytes = r.body.empty() ? 0 : r.body.size() + 1;
    // Filling with NULs up front supplies both the driver name's padding and the body's
    // terminator, which are not written again below.
    std::string out(kRequestHeaderBytes + bodyBytes, '\0');
    Put(out, kModeAt, static_cast<uint32_t>(r.mode));
    Put(out, kOpAt, static_cast<uint32_t>(r.op));
    // As tgtadm's strncpy: NUL-padded, unterminated at 64 bytes (tgtd ends it at the last).
    std::memcpy(&out[kDriverAt], r.driver.data(), std::min(r.driver.size(), kDriverNameBytes));
    // Counts header, body and NUL: "targetname=a" has 12 characters, so the length is 120 + 13 =
    // 133.
    Put(out, kLengthAt, static_cast<uint32_t>(out.size()));
    Put(out, kTidAt, r.tid);
    Put(out, kSidAt, r.sid);
    Put(out, kLunAt, r.lun);
    Put(out, kCidAt, r.cid);
    Put(out, kHostNumberAt, r.hostNumber);
    Put(out, kDeviceTypeAt, r.deviceType);
    Put(out, kAccountDirectionAt, r.accountDirection);
    Put(out, kPackAt, r.pack);
    Put(out, kForceAt, r.force);
    if (!r.body.empty())
        std::memcpy(&out[kRequestHeaderBytes], r.body.data(), r.body.size());
    return out;
}

// The array reference makes the compiler refuse a buffer of any other size. Whether the length is
// plausible is left to the caller, which must check it before subtracting the header.
AnswerHeader DecodeAnswerHeader(const char (&bytes)[kAnswerHeaderBytes]) {
    AnswerHeader h;
    std::memcpy(&h.error, bytes, 4);
    std::memcpy(&h.length, bytes + 4, 4);
    return h;
}

// tgtadm's own table, word for word.
std::string ErrorWords(uint32_t error) {
    switch (error) {
        case kSuccess:
            return "success";
        case kUnknownError:
            return "unknown error";
        case kNoMemory:
            return "out of memory";
        case kNoDriver:
            return "can't find the driver";
        case kNoTarget:
            return "can't find the target";
        case kNoLun:
            return "can't find the logical unit";
        case kNoSession:
            return "can't find the session";
        case kNoConnection:
            return "can't find the connection";
        case kNoBinding:
            return "can't find the binding";
        case kTargetExists:
            return "this target already exists";
        case kBindingExists:
            return "this binding already exists";
        case kLunExists:
            return "this logical unit number already exists";
        case kAclExists:
            return "this access control rule already exists";
        case kAclMissing:
            return "this access control rule does not exist";
        case kUserExists:
            return "this account already exists";
        case kNoUser:
            return "can't find the account";
        case kTooManyUsers:
            return "too many accounts";
        case kInvalidRequest:
            return "invalid request";
        case kOutgoingAccountExists:
            return "this target already has an outgoing account";
        case kTargetActive:
            return "this target is still active";
        case kLunActive:
            return "this logical unit is still active";
        case kDriverActive:
            return "this driver is busy";
        case kUnsupportedOperation:
            return "this operation isn't supported";
        case kUnknownParameter:
            return "unknown parameter";
        case kPreventRemoval:
            return "this device has Prevent Removal set";
    }
    // Reached for codes above 24. exchange() still hands on the number itself in `code`.
    return "(unknown tgtadm_errno)";
}

// Options at their defaults are left out, as one would type them: a forced delete of target 3
// reads "--op delete --mode target --tid 3 --force".
std::string Describe(const Request& r) {
    std::string s = std::string("--op ") + OpName(r.op) + " --mode " + ModeName(r.mode);
    if (r.tid >= 0)
        s += " --tid " + std::to_string(r.tid);
    if (r.lun != kLunNotGiven)
        s += " --lun " + std::to_string(r.lun);
    // Both ids appear in these modes even when they are 0, since 0 is also their default and
    // cannot mark them as absent.
    if (r.mode == Mode::Connection || r.mode == Mode::Session)
        s += " --sid " + std::to_string(r.sid) + " --cid " + std::to_string(r.cid);
    if (r.mode == Mode::Account && r.accountDirection == kAccountOutgoing)
        s += " --outgoing";
    if (r.force != 0)
        s += " --force";
    // BodyShown() runs first, so Shown() is never handed the password.
    if (!r.body.empty())
        s += " with " + Shown(BodyShown(r.body));
    return s;
}

}  // namespace tgtproto
}  // namespace scsitarget
}  // namespace ksso
