/*
 * Carries single requests to tgtd over its Unix control socket and turns the outcome into a
 * TgtdResult: tgtd's text, its refusal, or a failure code of this class. The request methods build
 * a Request and hand it to send, which refuses what cannot go out before exchange connects, writes
 * it and reads the header and then the text. One deadline covers all of an exchange, and each
 * exchange has a connection of its own. runningVersion opens the socket in the same way but sends
 * nothing: it finds the listener's program through its pid and asks that for its version.
 */
#include "scsitarget/TgtdSocket.h"
#include "os/Fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/ProcessRunner.h"
#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

using Clock = std::chrono::steady_clock;
using tgtproto::Mode;
using tgtproto::Op;
using tgtproto::Request;

using os::Fd;
TgtdResult Failed(int code, std::string words) {
    TgtdResult r;
    r.code = code;
    r.words = std::move(words);
    return r;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Milliseconds left, rounded up, so that poll never wakes just short of the end.
int MsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    // 0 means that the deadline has passed, and SendAll and ReceiveExactly take it as a time-out
    // without polling. A negative number must not get out, because poll would then wait without
    // end.
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, so a longer wait is clamped; the loops that call this work out the time
    // left again on each pass.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// "/var/run/tgtd/socket.0" gives "/var/run/tgtd", "/socket.0" gives "/", and a bare name gives the
// current folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The one ownership rule, applied alike to the folder, the socket file and the listening process.
// It is the effective uid that counts, the one the kernel checks file access with.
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
        // Saved before the message is built, since the allocations and calls that takes may change
        // errno.
        const int error = errno;
        failure =
            Failed(TgtdSocket::kNotAnswering, "tgtd's control socket folder " + Shown(folder) +
                                                  " cannot be read: " + ErrnoText(error) +
                                                  "; start tgtd, which makes it, then retry");
        return false;
    }
    // Write permission for group or others matters only without the sticky bit, which lets just an
    // entry's owner, the folder's owner or root rename or remove it. So 0755 and 1777 pass, while
    // 0775 and 0777 do not.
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
    // lstat, unlike the stat above, does not follow a link in the last place, so a link fails the
    // S_ISSOCK test below even if it leads to a socket. This overwrites the folder's data in st,
    // so the folder must have been judged by now.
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
    // Needed besides the folder's check: in a sticky folder such as one with mode 1777, another
    // user may have made the socket first.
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
        // Worked out again on each pass, so that a connect interrupted by signals still ends at
        // the same deadline.
        const auto left = deadline - Clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // A timeval of zero would mean no limit at all to SO_SNDTIMEO, so this case must leave the
        // loop before the option is set.
        if (us <= 0)
            break;
        timeval tv{};
        // 2,500,000 microseconds become 2 s and 500,000 us; tv_usec has to stay below one million.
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
        // EAGAIN is how a Unix stream connect reports that SO_SNDTIMEO ran out while the backlog
        // was full. It shares the time-out message below with a deadline that passed between two
        // attempts.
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
    // The kernel supplies these credentials, recorded when the listener called listen, so the
    // other side cannot make them up. `peer` also goes back to the caller: runningVersion needs
    // its pid.
    socklen_t len = sizeof peer;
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

// Connects `fd` to tgtd's control path once the path and then the listener
// prove to be root's or ours; the socket is then left non-blocking.
bool Open(int fd, const std::string& path, Clock::time_point deadline, ucred& peer,
          TgtdResult& failure) {
    // errno here is still the one socket() left in NewSocket, so call Open directly after making
    // the descriptor.
    if (fd < 0) {
        const int error = errno;
        failure = Failed(TgtdSocket::kNotAnswering, "cannot make a socket: " + ErrnoText(error));
        return false;
    }
    if (!CheckPlacement(path, failure))
        return false;
    // The order matters: the peer can be asked about only once connected, and no byte of a request
    // may go out before it has passed.
    if (!Connect(fd, path, deadline, failure) || !PeerIsTrusted(fd, path, peer, failure))
        return false;
    // Not earlier, because Connect relies on a blocking socket with a send time-out. From here on
    // send and recv must return EAGAIN instead of waiting, so that poll can do the waiting against
    // the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        failure = Failed(TgtdSocket::kNotAnswering, "cannot make the socket to " + Shown(path) +
                                                        " non-blocking: " + ErrnoText(error));
        return false;
    }
    return true;
}

// SOCK_CLOEXEC keeps the connection out of programs the host starts, among them the one
// runningVersion runs while its socket is still open.
Fd NewSocket() {
    return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Closed means that the other side went away, Failed any other error. The `error` argument is set
// for Failed alone, and Unfinished reads it only then.
enum class Io { Done, Closed, TimedOut, Failed };

// MSG_NOSIGNAL: a tgtd that went away must not kill the host with SIGPIPE.
Io SendAll(int fd, const std::string& bytes, Clock::time_point deadline, int& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take just part of the bytes: if 100 of 134 go out, the next pass
        // starts at byte 100.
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
        // Reached when the socket is full or a signal came in. Only a poll result of 0 counts as a
        // time-out; if poll itself is interrupted, the loop tries send again and then looks at the
        // time anew.
        pollfd p{fd, POLLOUT, 0};
        const int ms = MsLeft(deadline);
        if (ms == 0 || ::poll(&p, 1, ms) == 0)
            return Io::TimedOut;
    }
    return Io::Done;
}

// Reads `size` bytes into `out`; `got` says how many came before a close.
Io ReceiveExactly(int fd, char* out, size_t size, Clock::time_point deadline, size_t& got,
                  int& error) {
    got = 0;
    // With a size of 0 the loop does not run and the result is Done, which is what an answer
    // without text needs.
    while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // errno is looked at only when recv failed, since n == 0, the end of the stream, decides
        // first and leaves errno unset.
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

std::string NotAnswered(const std::string& what, int limitMs) {
    return what + " got no whole answer from tgtd within " + std::to_string(limitMs) +
           " ms; whether tgtd carried it out is unknown: check that tgtd is not stuck, then retry";
}

// What an exchange that stopped short means for the request.
TgtdResult Unfinished(Io io, const std::string& what, int limitMs, const std::string& closed,
                      int error) {
    // Not to be called with Io::Done, which would be reported as a failed connection. `closed` is
    // the caller's phrase for how far the exchange had come when tgtd hung up.
    if (io == Io::TimedOut)
        return Failed(TgtdSocket::kTimedOut, NotAnswered(what, limitMs));
    if (io == Io::Closed)
        return Failed(TgtdSocket::kBrokenAnswer,
                      what + ": " + closed + "; check tgtd's log, then retry");
    return Failed(TgtdSocket::kBrokenAnswer,
                  what + ": the connection failed: " + ErrnoText(error) + "; retry");
}

std::string Equivalent(const Request& r) {
    return "tgtd request " + tgtproto::Describe(r);
}

// The request tgtadm would refuse to send, or tgtd would drop unanswered.
bool Sendable(const Request& r, TgtdResult& failure) {
    // The first rule broken gives the reason, and an empty reason means that the request may go.
    // The body is counted with its NUL: 8191 characters make 8192 bytes and pass, 8192 characters
    // do not.
    std::string why;
    // Showing targets is exempt because it goes out with tid -1, for no particular target. Account
    // and connection requests are not covered here; bindAccount, unbindAccount and dropConnection
    // check their own tids.
    const bool needsTid = r.mode == Mode::Device || (r.mode == Mode::Target && r.op != Op::Show);
    if (needsTid && r.tid <= 0)
        why = "its tid is " + std::to_string(r.tid) + ", and tgt's tids start at 1";
    else if (r.mode == Mode::Device && r.lun == tgtproto::kLunNotGiven)
        why = "it names no LUN";
    else if (r.body.find('\0') != std::string::npos)
        why = "it holds a NUL byte, which tgtadm's command line cannot carry";
    else if (r.body.size() + 1 > tgtproto::kMaxBodyBytes)
        why = "its text is " + std::to_string(r.body.size() + 1) +
              " bytes, and tgtd takes at most " + std::to_string(tgtproto::kMaxBodyBytes);
    if (why.empty())
        return true;
    failure = Failed(TgtdSocket::kNotSent,
                     Equivalent(r) + " was not sent: " + why + "; correct the request");
    return false;
}

// What is not set here keeps Request's defaults: the iscsi driver, no LUN, no force, ids of 0.
// Callers that need more change the result before sending it.
Request Make(Mode mode, Op op, int tid, std::string body = "") {
    Request r;
    r.mode = mode;
    r.op = op;
    r.tid = tid;
    r.body = std::move(body);
    return r;
}

// The same code and wording as a refusal by Sendable, for the checks made outside it. kNotSent
// tells the caller that tgtd has seen nothing of the request.
TgtdResult Unsendable(const std::string& what, const std::string& why) {
    return Failed(TgtdSocket::kNotSent, what + " was not sent: " + why + "; correct the request");
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The port becomes the path's suffix: base "/var/run/tgtd/socket" with port 0 gives
// "/var/run/tgtd/socket.0". Nothing is checked or opened here; send judges the port and the path
// at each request.
TgtdSocket::TgtdSocket(int controlPort, std::chrono::milliseconds limit, size_t answerCapBytes,
                       std::string socketBase)
    : controlPort_(controlPort),
      limit_(limit),
      answerCap_(answerCapBytes),
      path_(std::move(socketBase) + "." + std::to_string(controlPort)) {}

// The variable, like the built-in path, stands for the base without a port; the constructor adds
// that.
std::string TgtdSocket::DefaultSocketBase() {
    const char* base = std::getenv("TGT_IPC_SOCKET");
    return base != nullptr ? base : "/var/run/tgtd/socket";
}

std::string TgtdSocket::controlName() const {
    const std::string port = controlPort_ == 0 ? "its default control port 0"
                                               : "control port " + std::to_string(controlPort_);
    return port + " (" + Shown(path_) + ")";
}

TgtdResult TgtdSocket::send(const Request& request) const {
    if (controlPort_ < 0 || controlPort_ > 32767)
        return Unsendable(Equivalent(request), "the control port " + std::to_string(controlPort_) +
                                                   " is outside tgt's 0 to 32767");
    // A path of exactly that size is refused too, since its NUL needs a place: Linux has 108 bytes
    // there, so 107 characters are the most.
    if (path_.size() >= sizeof(sockaddr_un::sun_path))
        return Unsendable(Equivalent(request), "the control socket path " + Shown(path_) +
                                                   " is longer than a socket address holds");
    TgtdResult failure;
    if (!Sendable(request, failure))
        return failure;
    // The text's size comes from tgtd's header and may be as large as answerCap_, so its
    // allocation can fail. The caller then gets a result like any other failure instead of an
    // exception.
    try {
        return exchange(request);
    } catch (const std::bad_alloc&) {
        return Failed(kBrokenAnswer, Equivalent(request) +
                                         ": out of memory for tgtd's answer; free memory, then "
                                         "retry");
    }
}

TgtdResult TgtdSocket::exchange(const Request& request) const {
    // One limit for the whole exchange, not one per step: with 5000 ms and 2000 spent on
    // connecting, sending and both reads share the remaining 3000.
    const auto deadline = Clock::now() + limit_;
    const int limitMs = static_cast<int>(limit_.count());
    ucred peer{};
    TgtdResult failure;
    const Fd fd = NewSocket();
    if (!Open(fd.get(), path_, deadline, peer, failure)) {
        // Advice to start tgtd fits only when nothing answers. A time-out or a refused socket has
        // its own advice in its words, so there just the request is named in front.
        if (failure.code == kNotAnswering)
            failure.words = "tgtd does not answer on " + controlName() + ": " + failure.words +
                            "; start tgtd or correct the control port, then retry";
        else
            failure.words = Equivalent(request) + ": " + failure.words;
        return failure;
    }
    const std::string what = Equivalent(request) + " to tgtd on " + controlName();
    int error = 0;
    size_t got = 0;
    Io io = SendAll(fd.get(), tgtproto::Encode(request), deadline, error);
    if (io != Io::Done)
        return Unfinished(io, what, limitMs, "tgtd closed the connection while it was sent", error);

    // The header is read alone first, because only its length says how much text follows.
    char head[tgtproto::kAnswerHeaderBytes];
    io = ReceiveExactly(fd.get(), head, sizeof head, deadline, got, error);
    // Whether any byte came tells two cases apart: none at all points to tgtd turning this client
    // away, a few to an answer that broke off.
    if (io != Io::Done)
        return Unfinished(io, what, limitMs,
                          got == 0 ? "tgtd closed the connection without answering; it answers "
                                     "only clients of its own user and group: run this as "
                                     "tgtd's user"
                                   : "tgtd closed the connection after " + std::to_string(got) +
                                         " bytes of its answer",
                          error);
    const tgtproto::AnswerHeader answer = tgtproto::DecodeAnswerHeader(head);
    // Must come before the subtraction below: the lengths are unsigned, so a length of 5 less the
    // 8 of the header would wrap round to a huge number.
    if (answer.length < tgtproto::kAnswerHeaderBytes)
        return Failed(kBrokenAnswer, what + ": tgtd's answer gives a length of " +
                                         std::to_string(answer.length) +
                                         " bytes, less than its own header; check that tgt's "
                                         "version is " +
                                         kTestedVersion + ", or use tgtadm");
    // The code is then tgt's own number: 9 comes back with "this target already exists". Callers
    // can so tell a refusal's reason by its code as well as by its words.
    if (answer.error != tgtproto::kSuccess) {
        TgtdResult refused;  // tgtd sends no text with a refusal
        refused.code = static_cast<int>(answer.error);
        refused.words = tgtproto::ErrorWords(answer.error);
        return refused;
    }
    // A length of 108 means 100 bytes of text, and a length of 8 means none.
    const size_t textBytes = answer.length - tgtproto::kAnswerHeaderBytes;
    // Checked before the resize, so that a length beyond the cap reserves no memory. The answer is
    // refused whole, since a listing cut at the cap would look complete while lacking targets.
    if (textBytes > answerCap_)
        return Failed(kCut, what + ": tgtd's answer is " + std::to_string(textBytes) +
                                " bytes, more than the " + std::to_string(answerCap_) +
                                " read here, so it was cut unread and nothing may be done on "
                                "it; if tgt holds that many targets, delete those no longer "
                                "needed, then retry");
    TgtdResult done;
    done.text.resize(textBytes);
    io = ReceiveExactly(fd.get(), &done.text[0], textBytes, deadline, got, error);
    if (io != Io::Done)
        return Unfinished(io, what, limitMs,
                          "tgtd's answer ended after " + std::to_string(got) + " of " +
                              std::to_string(textBytes) + " bytes of text",
                          error);
    // tgtd ends its text with a NUL, and tgtadm prints up to the first one.
    const size_t nul = done.text.find('\0');
    if (nul != std::string::npos)
        done.text.resize(nul);
    return done;
}

TgtdResult TgtdSocket::showSystem() const {
    return send(Make(Mode::System, Op::Show, -1));
}

// The one target request that may go without a tid. Its answer grows with the number of targets,
// so the cap on answers has to leave room for it.
TgtdResult TgtdSocket::showTargets() const {
    return send(Make(Mode::Target, Op::Show, -1));
}

TgtdResult TgtdSocket::newTarget(int tid, const std::string& name) const {
    return send(Make(Mode::Target, Op::New, tid, "targetname=" + name));
}

TgtdResult TgtdSocket::setOffline(int tid) const {
    return send(Make(Mode::Target, Op::Update, tid, "state=offline"));
}

TgtdResult TgtdSocket::deleteTarget(int tid, bool force) const {
    Request r = Make(Mode::Target, Op::Delete, tid);
    // Force travels as a header field; the body stays empty.
    r.force = force ? 1 : 0;
    return send(r);
}

namespace {
// tgtadm passes --params on as "targetOps PARAMS," (the comma ends the last one).
Request LunRequest(Op op, int tid, int lun, std::string body) {
    // The LUN must not be negative by now. The cast would turn -1 into UINT64_MAX, which is
    // kLunNotGiven, and any other negative number into a huge LUN; that is why each caller tests
    // it first.
    Request r = Make(Mode::Device, op, tid, std::move(body));
    r.lun = static_cast<uint64_t>(lun);
    return r;
}
// Made from the plain numbers, because no Request can hold a negative LUN: Describe would leave
// out -1 as not given.
std::string NegativeLun(int tid, int lun) {
    return "tgtd request for LUN " + std::to_string(lun) + " of tid " + std::to_string(tid);
}
}  // namespace

TgtdResult TgtdSocket::newLun(int tid, int lun, const std::string& path) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    return send(LunRequest(Op::New, tid, lun, "path=" + path));
}

// Serial and device id get the same value in a single request: "S1" is sent as "targetOps
// scsi_sn=S1,scsi_id=S1,". Use setLunId to change the id and leave the serial alone.
TgtdResult TgtdSocket::setLunSerial(int tid, int lun, const std::string& serial) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    return send(LunRequest(Op::Update, tid, lun,
                           "targetOps scsi_sn=" + serial + ",scsi_id=" + serial + ","));
}

TgtdResult TgtdSocket::setLunId(int tid, int lun, const std::string& id) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    return send(LunRequest(Op::Update, tid, lun, "targetOps scsi_id=" + id + ","));
}

TgtdResult TgtdSocket::deleteLun(int tid, int lun) const {
    if (lun < 0)
        return Unsendable(NegativeLun(tid, lun), "LUN numbers start at 0");
    // The empty body makes this a bare header of 120 bytes; tid and LUN say all there is to say.
    return send(LunRequest(Op::Delete, tid, lun, ""));
}

TgtdResult TgtdSocket::bind(int tid, const std::string& initiator) const {
    return send(Make(Mode::Target, Op::Bind, tid, "initiator-name=" + initiator));
}

TgtdResult TgtdSocket::unbind(int tid, const std::string& initiator) const {
    return send(Make(Mode::Target, Op::Unbind, tid, "initiator-name=" + initiator));
}

// The key names the kind of entry: this one takes away an address, while unbind sends
// initiator-name and so speaks of a name.
TgtdResult TgtdSocket::unbindAddress(int tid, const std::string& address) const {
    return send(Make(Mode::Target, Op::Unbind, tid, "initiator-address=" + address));
}

TgtdResult TgtdSocket::dropConnection(int tid, long long session, int connection) const {
    // Sendable does not look at a connection request's ids, so they are tested here, before the
    // casts below could turn a negative one into a large unsigned number.
    if (tid < 0 || session < 0 || connection < 0)
        return Unsendable("tgtd request to drop connection " + std::to_string(connection) +
                              " of session " + std::to_string(session) + " of tid " +
                              std::to_string(tid),
                          "tids, session and connection ids are 0 or more");
    Request r = Make(Mode::Connection, Op::Delete, tid);
    r.sid = static_cast<uint64_t>(session);
    r.cid = static_cast<uint32_t>(connection);
    return send(r);
}

namespace {
// Built from the operation and the user name alone, so a refused newAccount cannot put its
// password into the message.
std::string AccountWhat(const std::string& op, const std::string& user) {
    return "tgtd request to " + op + " account " + Shown(user);
}
// An empty answer means that the name can be used. A comma parts the body's pairs, so "ann,bob"
// would arrive as user "ann" followed by a stray "bob".
std::string UserProblem(const std::string& user) {
    if (user.empty())
        return "the user name is empty";
    if (user.find(',') != std::string::npos)
        return "the user name holds a comma, where tgtd would cut it";
    return "";
}
// For bind and unbind, where the direction has a meaning; adding and deleting an account go
// through Make and leave it at 0.
Request AccountRequest(Op op, int tid, const std::string& user, bool outgoing) {
    Request r = Make(Mode::Account, op, tid, "user=" + user);
    r.accountDirection = outgoing ? tgtproto::kAccountOutgoing : tgtproto::kAccountIncoming;
    return r;
}
}  // namespace

TgtdResult TgtdSocket::showAccounts() const {
    return send(Make(Mode::Account, Op::Show, -1));
}

TgtdResult TgtdSocket::newAccount(const std::string& user, const std::string& password) const {
    if (const std::string why = UserProblem(user); !why.empty())
        return Unsendable(AccountWhat("add", user), why);
    if (password.empty())
        return Unsendable(AccountWhat("add", user),
                          "its password is empty, which anyone could answer with");
    // The password has to come last: tgtd takes everything after "password=" for it, so it may
    // hold commas, which the user name may not.
    return send(Make(Mode::Account, Op::New, -1, "user=" + user + ",password=" + password));
}

TgtdResult TgtdSocket::deleteAccount(const std::string& user) const {
    if (const std::string why = UserProblem(user); !why.empty())
        return Unsendable(AccountWhat("delete", user), why);
    return send(Make(Mode::Account, Op::Delete, -1, "user=" + user));
}

TgtdResult TgtdSocket::bindAccount(int tid, const std::string& user, bool outgoing) const {
    std::string why = UserProblem(user);
    // Tested here because Sendable lets account requests pass with any tid: listing, adding and
    // deleting accounts send -1. A fault in the user name is reported first.
    if (why.empty() && tid < 1)
        why = "its tid is " + std::to_string(tid) + ", and tgt's tids start at 1";
    if (!why.empty())
        return Unsendable(AccountWhat("bind", user), why);
    return send(AccountRequest(Op::Bind, tid, user, outgoing));
}

TgtdResult TgtdSocket::unbindAccount(int tid, const std::string& user, bool outgoing) const {
    std::string why = UserProblem(user);
    if (why.empty() && tid < 1)
        why = "its tid is " + std::to_string(tid) + ", and tgt's tids start at 1";
    if (!why.empty())
        return Unsendable(AccountWhat("unbind", user), why);
    // The direction says which binding is meant, since a target keeps its incoming accounts apart
    // from its one outgoing account.
    return send(AccountRequest(Op::Unbind, tid, user, outgoing));
}

// Three outcomes: the tested release gives a version and an empty `why`; another release gives
// both its version and a `why`; a version that could not be learned leaves `version` empty and
// `why` with the reason.
TgtdSocket::Version TgtdSocket::runningVersion() const {
    Version v;
    try {
        const auto deadline = Clock::now() + limit_;
        ucred peer{};
        TgtdResult failure;
        const Fd fd = NewSocket();
        if (!Open(fd.get(), path_, deadline, peer, failure)) {
            v.why = failure.words;
            return v;
        }
        // The kernel gives pid 0 for a process that our PID namespace cannot see, and /proc has no
        // entry for that.
        if (peer.pid <= 0) {
            v.why = "the process listening at " + Shown(path_) +
                    " cannot be named from here (another PID namespace)";
            return v;
        }
        const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
        char target[PATH_MAX];
        // readlink adds no NUL, so the string below is built from the returned length.
        const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
        if (n < 0) {
            v.why = "cannot read " + exe + ": " + ErrnoText(errno);
            return v;
        }
        std::string program(target, static_cast<size_t>(n));
        // The kernel adds this to the link's text once the file has been removed or replaced.
        // Without the cut, "/usr/sbin/tgtd (deleted)" would have the base name "tgtd (deleted)"
        // and fail the test below.
        const std::string deleted = " (deleted)";  // upgraded since it started
        if (program.size() > deleted.size() &&
            program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
            program.resize(program.size() - deleted.size());
        // Only tgtd's own program is run: anything else may do anything with --version.
        if (BaseName(program) != "tgtd") {
            v.why = "the process listening at " + Shown(path_) + " runs " + Shown(program) +
                    ", not tgtd";
            return v;
        }
        os::RunOptions options;
        // What is left of the same deadline, but at least 1 ms, since connecting may have used it
        // up.
        options.timeout = std::chrono::milliseconds(std::max(1, MsLeft(deadline)));
        options.maxOutputBytes = 4096;
        // Runs the /proc link and not the path it names: the link leads to the very file the
        // process was started from, even after an upgrade has put another one at that path.
        const os::RunResult run = os::RunProcess({exe, "--version"}, options);
        // Only the first line counts; without a newline, find returns npos and substr takes the
        // whole output.
        std::string line = run.out.substr(0, run.out.find('\n'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!run.ok() || line.empty()) {
            v.why = "tgtd's program " + Shown(program) + " did not tell its version" +
                    (run.error.empty() ? std::string() : ": " + run.error);
            return v;
        }
        v.version = line;
        // Compared as whole text, so the tested number with any suffix counts as another release.
        // The version is kept all the same, for the caller to report.
        if (v.version != kTestedVersion)
            v.why = "tgtd " + Shown(v.version) + " is not the tested " + kTestedVersion;
    } catch (const std::bad_alloc&) {
        // The version may already be stored when building `why` runs out of memory; cleared, the
        // result reads as unknown.
        v.version.clear();
        v.why = "out of memory while asking tgtd's version";
    }
    return v;
}

}  // namespace scsitarget
}  // namespace ksso
