/*
 * Connects to tgtd's Unix control socket and moves byte strings over it, with all waiting measured
 * against one absolute deadline. Open takes a descriptor the caller already made, checks the
 * folder and the socket file, connects, checks who listens, and only then makes the descriptor
 * non-blocking. SendAll and ReceiveExactly rely on that last step, since they try the transfer
 * first and wait in poll only when it would block. Open explains a failure in a TgtdResult, while
 * the transfers return an Io that Unfinished turns into one. Nothing is kept between calls: the
 * descriptor and deadline stay with the caller.
 */
#include "scsitarget/tgt/TgtdConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace tgtdconn {

TgtdResult Failed(int code, std::string words) {
    TgtdResult r;
    r.code = code;
    r.words = std::move(words);
    return r;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

int MsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    // 0 comes back only when the deadline has passed, so callers may treat it as a timeout: any
    // positive remainder rounds up, 0.3 ms to 1.
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, and a value that wrapped to a negative one would make it wait without
    // limit.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {

// The folder part of a path: "/run/a/sock" gives "/run/a", "/sock" gives "/", and a bare "sock"
// gives "." for the working directory.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The one ownership rule, applied in turn to the folder, the socket file and the listening
// process. It compares with the effective uid, so a process running as root accepts root alone.
bool OwnedByUs(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

std::string Octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

// A socket in a folder that only root or we may change, itself root's or
// ours, cannot be swapped for another user's between this check and connect.
bool CheckPlacement(const std::string& path, TgtdResult& failure) {
    const std::string folder = FolderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Saved first, because building the message may itself change errno.
        const int error = errno;
        failure =
            Failed(TgtdSocket::kNotAnswering, "tgtd's control socket folder " + Shown(folder) +
                                                  " cannot be read: " + ErrnoText(error) +
                                                  "; start tgtd, which makes it, then retry");
        return false;
    }
    // Write permission for group or others lets them swap entries, unless the sticky bit limits
    // removal and renaming to the owners and root. So mode 0755 and mode 1777 pass here, while
    // 0775 does not.
    const bool othersMayReplace =
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!S_ISDIR(st.st_mode) || !OwnedByUs(st.st_uid) || othersMayReplace) {
        failure = Failed(TgtdSocket::kUnsafeSocket,
                         "refused to use tgtd's control socket " + Shown(path) + ": its folder " +
                             Shown(folder) + " belongs to uid " + std::to_string(st.st_uid) +
                             " with mode " + Octal(st.st_mode & 07777) +
                             ", so another user could put a socket of theirs there; make it a "
                             "folder of root's that only root may write to");
        return false;
    }
    // lstat, unlike the stat on the folder, does not follow a link, so a link at the path fails
    // the socket test below even when it points to a socket.
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        failure = Failed(TgtdSocket::kNotAnswering,
                         "cannot connect to " + Shown(path) + ": " + ErrnoText(error));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        failure = Failed(TgtdSocket::kUnsafeSocket,
                         "refused to use tgtd's control socket " + Shown(path) +
                             ": it is not a socket (a link or another kind of file); remove it "
                             "and restart tgtd");
        return false;
    }
    if (!OwnedByUs(st.st_uid)) {
        failure = Failed(TgtdSocket::kUnsafeSocket,
                         "refused to use tgtd's control socket " + Shown(path) +
                             ": it belongs to uid " + std::to_string(st.st_uid) +
                             ", neither root nor this process's user, so another user could have "
                             "placed it; remove it and restart tgtd");
        return false;
    }
    return true;
}

// A blocking connect bounded by SO_SNDTIMEO: a Unix stream socket connects at
// once or, when the listener's backlog is full, waits for room, and poll
// cannot tell when that room comes.
bool Connect(int fd, const std::string& path, Clock::time_point deadline, TgtdResult& failure) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    for (;;) {
        // Worked out afresh on each pass, so a connect interrupted by signals gets only the time
        // that remains, not a full limit again.
        const auto left = deadline - Clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // A zero SO_SNDTIMEO means no limit at all, so less than one microsecond left has to end
        // the loop here.
        if (us <= 0)
            break;
        timeval tv{};
        // tv_usec must stay below one million, hence the split: 2,500,000 us becomes 2 s and
        // 500,000 us.
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            const int error = errno;
            failure = Failed(TgtdSocket::kNotAnswering, "cannot bound the connect to " +
                                                            Shown(path) + ": " + ErrnoText(error));
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        const int error = errno;
        if (error == EINTR)
            continue;
        // EAGAIN is how a Unix socket connect reports that the send timeout ran out while the
        // backlog was full.
        if (error == EAGAIN || error == EINPROGRESS)
            break;
        failure = Failed(TgtdSocket::kNotAnswering,
                         "cannot connect to " + Shown(path) + ": " + ErrnoText(error));
        return false;
    }
    failure = Failed(TgtdSocket::kTimedOut,
                     "tgtd took no connection at " + Shown(path) +
                         " within the time limit: it is stuck or overloaded; check it, then retry");
    return false;
}

// Whoever listens must be root or our own user, whatever the path looked like.
bool PeerIsTrusted(int fd, const std::string& path, ucred& peer, TgtdResult& failure) {
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, so they do not depend on anything the listener says.
    // They also go back to Open's caller through `peer`.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        const int error = errno;
        failure = Failed(TgtdSocket::kUnsafeSocket,
                         "cannot tell who listens at " + Shown(path) + ": " + ErrnoText(error));
        return false;
    }
    if (OwnedByUs(peer.uid))
        return true;
    failure = Failed(TgtdSocket::kUnsafeSocket,
                     "refused to talk to the process listening at " + Shown(path) +
                         ": it runs as uid " + std::to_string(peer.uid) +
                         ", neither root nor this process's user; stop it and restart tgtd");
    return false;
}

std::string NotAnswered(const std::string& what, int limitMs) {
    return what + " got no whole answer from tgtd within " + std::to_string(limitMs) +
           " ms; whether tgtd carried it out is unknown: check that tgtd is not stuck, then retry";
}

}  // namespace

bool Open(int fd, const std::string& path, Clock::time_point deadline, ucred& peer,
          TgtdResult& failure) {
    if (fd < 0) {
        // errno here is still that of the failed socket call, so the caller must make no other
        // call between NewSocket and Open that could change it.
        const int error = errno;
        failure = Failed(TgtdSocket::kNotAnswering, "cannot make a socket: " + ErrnoText(error));
        return false;
    }
    if (!CheckPlacement(path, failure))
        return false;
    if (!Connect(fd, path, deadline, failure) || !PeerIsTrusted(fd, path, peer, failure))
        return false;
    // This has to follow Connect: on a non-blocking socket a full backlog would fail at once
    // instead of waiting for room. Reading the flags first keeps those already set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        failure = Failed(TgtdSocket::kNotAnswering, "cannot make the socket to " + Shown(path) +
                                                        " non-blocking: " + ErrnoText(error));
        return false;
    }
    return true;
}

// Made blocking because Connect depends on it, and close-on-exec so that programs this process
// starts do not inherit the connection.
os::Fd NewSocket() {
    return os::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The deadline is looked at only when the socket cannot take more at once. `error` is set only for
// Io::Failed, and empty `bytes` gives Done without a send.
Io SendAll(int fd, const std::string& bytes, Clock::time_point deadline, int& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return Io::Closed;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = errno;
            return Io::Failed;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ms = MsLeft(deadline);
        // When poll fails, for instance on a signal, or reports an error on the socket, the loop
        // goes round again and the next send tells what happened.
        if (ms == 0 || ::poll(&p, 1, ms) == 0)
            return Io::TimedOut;
    }
    return Io::Done;
}

Io ReceiveExactly(int fd, char* out, size_t size, Clock::time_point deadline, size_t& got,
                  int& error) {
    // Counts up as bytes arrive and holds on every outcome, so the caller can tell a close before
    // the first byte from one in mid-answer.
    got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // An end of stream returns 0 and leaves errno alone, so that test must come before errno
        // is read.
        if (n == 0 || errno == ECONNRESET)
            return Io::Closed;
        if (errno != EAGAIN && errno != EINTR) {
            error = errno;
            return Io::Failed;
        }
        pollfd p{fd, POLLIN, 0};
        const int ms = MsLeft(deadline);
        if (ms == 0 || ::poll(&p, 1, ms) == 0)
            return Io::TimedOut;
    }
    return Io::Done;
}

// Meant for any outcome but Done, which would fall through to the last message. `limitMs` only
// fills in the timeout text, `closed` is the caller's account of what a close means at that point,
// and `error` counts only for Io::Failed.
TgtdResult Unfinished(Io io, const std::string& what, int limitMs, const std::string& closed,
                      int error) {
    if (io == Io::TimedOut)
        return Failed(TgtdSocket::kTimedOut, NotAnswered(what, limitMs));
    if (io == Io::Closed)
        return Failed(TgtdSocket::kBrokenAnswer,
                      what + ": " + closed + "; check tgtd's log, then retry");
    return Failed(TgtdSocket::kBrokenAnswer,
                  what + ": the connection failed: " + ErrnoText(error) + "; retry");
}

std::string Equivalent(const tgtproto::Request& r) {
    return "tgtd request " + tgtproto::Describe(r);
}

}  // namespace tgtdconn
}  // namespace scsitarget
}  // namespace ksso
