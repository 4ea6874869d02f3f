// tgtd's control-socket protocol as tgt 1.0.85 speaks it, the way its own
// tgtadm builds requests and reads answers. The header is tgt's and is not
// installed, so the layout is written out here, in the host's byte order:
//
//   request header, 120 bytes          answer header, 8 bytes
//     0  u32 mode                        0  u32 error (0: done)
//     4  u32 operation                   4  u32 length, header included
//     8  char[64] driver, NUL-padded
//    72  u32 length, header included   then the answer's text and one NUL
//    76  i32 tid (-1: none)            (none when error is not 0).
//    80  u64 session id
//    88  u64 lun (~0: none)
//    96  u32 connection id
//   100  u32 host number
//   104  u32 device type (0: disk)
//   108  u32 account direction
//   112  u32 pack
//   116  u32 force
//
// then the body: comma-separated key=value text and one NUL, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksso {
namespace scsitarget {
namespace tgtproto {

enum class Mode : uint32_t {
    System = 0,
    Target = 1,
    Device = 2,  // tgtadm's "logicalunit"
    Portal = 3,
    Lld = 4,
    Session = 5,
    Connection = 6,
    Account = 7,
};

enum class Op : uint32_t {
    New = 0,
    Delete = 1,
    Show = 2,
    Bind = 3,
    Unbind = 4,
    Update = 5,
    Stats = 6,
    Start = 7,
    Stop = 8,
};

// The error codes tgtd answers with.
enum TgtdError : uint32_t {
    kSuccess = 0,
    kUnknownError = 1,
    kNoMemory = 2,
    kNoDriver = 3,
    kNoTarget = 4,
    kNoLun = 5,
    kNoSession = 6,
    kNoConnection = 7,
    kNoBinding = 8,
    kTargetExists = 9,
    kLunExists = 10,
    kBindingExists = 11,
    kAclExists = 12,
    kAclMissing = 13,
    kUserExists = 14,
    kNoUser = 15,
    kTooManyUsers = 16,
    kInvalidRequest = 17,
    kOutgoingAccountExists = 18,
    kTargetActive = 19,
    kLunActive = 20,
    kDriverActive = 21,
    kUnsupportedOperation = 22,
    kUnknownParameter = 23,
    kPreventRemoval = 24,
};

constexpr size_t kRequestHeaderBytes = 120;
constexpr size_t kAnswerHeaderBytes = 8;
constexpr size_t kDriverNameBytes = 64;
// tgtd drops, without an answer, a request whose body (its NUL included) is longer.
constexpr size_t kMaxBodyBytes = 8192;
constexpr uint64_t kLunNotGiven = UINT64_MAX;
// The account direction of a bind or unbind: an incoming account is one an
// initiator logs in with; the outgoing one (at most one per target) is what
// the target answers an initiator's challenge with (mutual CHAP).
constexpr uint32_t kAccountIncoming = 0;
constexpr uint32_t kAccountOutgoing = 1;

// One request with tgtadm's defaults for the options it was not given.
struct Request {
    Mode mode = Mode::System;
    Op op = Op::Show;
    std::string driver = "iscsi";  // --lld; at most 64 bytes are sent
    int32_t tid = -1;
    uint64_t sid = 0;
    uint64_t lun = kLunNotGiven;
    uint32_t cid = 0;
    uint32_t hostNumber = 0;
    uint32_t deviceType = 0;
    uint32_t accountDirection = 0;
    uint32_t pack = 0;
    uint32_t force = 0;
    std::string body;  // without its NUL
};

// The bytes tgtadm writes for `request`: header, then the body and its NUL.
std::string Encode(const Request& request);

struct AnswerHeader {
    uint32_t error = 0;
    uint32_t length = 0;  // header included
};
AnswerHeader DecodeAnswerHeader(const char (&bytes)[kAnswerHeaderBytes]);

// tgtadm's words for an error code, e.g. "this target already exists".
std::string ErrorWords(uint32_t error);

// The request as tgtadm's options, e.g. "--op new --mode target --tid 3 with
// targetname=NAME", for messages; an account's password shows as
// config::kRedacted.
std::string Describe(const Request& request);

}  // namespace tgtproto
}  // namespace scsitarget
}  // namespace ksso
