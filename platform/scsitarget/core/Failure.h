// Errors of the tgt backend. Inside the backend they travel as exceptions; the
// client turns each into a CLmError at its boundary.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

namespace ksso {
namespace scsitarget {

// Negative codes of the CLmError results, named after the errno value that fits.
enum ErrorCode : int {
    kInvalidRequest = -EINVAL,  // refused before tgt saw anything
    kNotFound = -ENOENT,        // target, LUN, backing store or program missing
    kExists = -EEXIST,
    kWouldWidenAccess = -EACCES,
    kNotManaged = -EPERM,  // a target in tgt that this backend does not keep records of
    kServiceDown = -ENOTCONN,
    kBusy = -EBUSY,
    kTimedOut = -ETIMEDOUT,
    kTgtRefused = -EPROTO,  // tgt said no, in words the message carries
    kIoError = -EIO,        // records, lock, or an unexpected answer
    kNotInitialized = -ENXIO,
    // What the requests wrote could not be made durable (EndRequests).
    kNotDurable = -ENOSPC,
};

class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A text for messages: quoted, with bytes that are not printable shown as \xNN,
// so that a name holding a line break cannot forge a message line.
inline std::string Shown(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "'";
}

}  // namespace scsitarget
}  // namespace ksso
