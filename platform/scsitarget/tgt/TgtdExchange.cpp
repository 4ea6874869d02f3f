// One exchange with tgtd, and the version of the tgtd that listens.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "os/ProcessRunner.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/TgtdConnection.h"
#include "scsitarget/tgt/TgtdSocket.h"

namespace ksso {
namespace scsitarget {

using namespace tgtdconn;
using os::Fd;
using tgtproto::Mode;
using tgtproto::Op;
using tgtproto::Request;

namespace {

// "/usr/sbin/tgtd" gives "tgtd"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Runs one request over a fresh connection, and the first step that fails decides the result. The
// code is 0 for done, tgtd's own positive number for a refusal, or one of the negative LocalCode
// values. Nothing is validated here and std::bad_alloc passes through, so call it by way of
// send(), which does both jobs.
TgtdResult TgtdSocket::exchange(const Request& request) const {
    // One fixed point in time is shared by every step. With a limit of 2000 ms, a connect that
    // takes 500 ms leaves 1500 ms for sending and both reads together.
    const auto deadline = Clock::now() + limit_;
    const int limitMs = static_cast<int>(limit_.count());
    ucred peer{};
    TgtdResult failure;
    const Fd fd = NewSocket();
    if (!Open(fd.get(), path_, deadline, peer, failure)) {
        // Only this case gets the advice to start tgtd or correct the port; other failures name
        // the request instead. The code set by Open() is kept in both.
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

    char head[tgtproto::kAnswerHeaderBytes];
    // The header is read alone because only its length field tells how many bytes of text follow.
    io = ReceiveExactly(fd.get(), head, sizeof head, deadline, got, error);
    if (io != Io::Done)
        return Unfinished(io, what, limitMs,
                          got == 0 ? "tgtd closed the connection without answering; it answers "
                                     "only clients of its own user and group: run this as "
                                     "tgtd's user"
                                   : "tgtd closed the connection after " + std::to_string(got) +
                                         " bytes of its answer",
                          error);
    const tgtproto::AnswerHeader answer = tgtproto::DecodeAnswerHeader(head);
    // Must come before the subtraction below: a length of 5 minus the 8 header bytes would wrap
    // round to a huge unsigned size.
    if (answer.length < tgtproto::kAnswerHeaderBytes)
        return Failed(kBrokenAnswer, what + ": tgtd's answer gives a length of " +
                                         std::to_string(answer.length) +
                                         " bytes, less than its own header; check that tgt's "
                                         "version is " +
                                         kTestedVersion + ", or use tgtadm");
    if (answer.error != tgtproto::kSuccess) {
        TgtdResult refused;  // tgtd sends no text with a refusal
        refused.code = static_cast<int>(answer.error);
        refused.words = tgtproto::ErrorWords(answer.error);
        return refused;
    }
    const size_t textBytes = answer.length - tgtproto::kAnswerHeaderBytes;
    // Checked before the buffer is sized, so the length tgtd announces cannot make this side
    // allocate more than answerCap_ bytes.
    if (textBytes > answerCap_)
        return Failed(kCut, what + ": tgtd's answer is " + std::to_string(textBytes) +
                                " bytes, more than the " + std::to_string(answerCap_) +
                                " read here, so it was cut unread and nothing may be done on "
                                "it; if tgt holds that many targets, delete those no longer "
                                "needed, then retry");
    TgtdResult done;
    // A length of exactly 8 leaves no text; &done.text[0] is still a valid address then, that of
    // the string's terminator.
    done.text.resize(textBytes);
    io = ReceiveExactly(fd.get(), &done.text[0], textBytes, deadline, got, error);
    if (io != Io::Done)
        return Unfinished(io, what, limitMs,
                          "tgtd's answer ended after " + std::to_string(got) + " of " +
                              std::to_string(textBytes) + " bytes of text",
                          error);
    // tgtd ends its text with a NUL, and tgtadm prints up to the first one.
    const size_t nul = done.text.find('\0');
    // Text without a NUL is kept whole.
    if (nul != std::string::npos)
        done.text.resize(nul);
    return done;
}

// Sends no request: the connection is opened only to learn the listener's pid. An empty version
// means it could not be had, but a filled `why` does not mean that, since a version other than the
// tested one sets both fields.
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
        // Linux reports pid 0 for a peer that has no number in this process's PID namespace, and
        // /proc has no entry to follow for it.
        if (peer.pid <= 0) {
            v.why = "the process listening at " + Shown(path_) +
                    " cannot be named from here (another PID namespace)";
            return v;
        }
        const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
        char target[PATH_MAX];
        // readlink() adds no terminator, so the string below is built from the count it returns.
        const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
        if (n < 0) {
            v.why = "cannot read " + exe + ": " + ErrnoText(errno);
            return v;
        }
        std::string program(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";  // upgraded since it started
        // "/usr/sbin/tgtd (deleted)" has 24 characters and loses the last 10, leaving
        // "/usr/sbin/tgtd". Without this the name check below would refuse a daemon whose package
        // was upgraded.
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
        // Finding the process has used part of the limit, and the program gets the rest. The floor
        // of 1 keeps the timeout positive when the deadline has already passed.
        options.timeout = std::chrono::milliseconds(std::max(1, MsLeft(deadline)));
        options.maxOutputBytes = 4096;
        // The /proc link is run, not the path it names, because it leads to the file the daemon
        // was started from even after that path was replaced or deleted.
        const os::RunResult run = os::RunProcess({exe, "--version"}, options);
        // Without a newline find() gives npos and the whole output is taken. Trailing blanks and
        // carriage returns go next, because the comparison with kTestedVersion is exact.
        std::string line = run.out.substr(0, run.out.find('\n'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!run.ok() || line.empty()) {
            v.why = "tgtd's program " + Shown(program) + " did not tell its version" +
                    (run.error.empty() ? std::string() : ": " + run.error);
            return v;
        }
        v.version = line;
        if (v.version != kTestedVersion)
            v.why = "tgtd " + Shown(v.version) + " is not the tested " + kTestedVersion;
    } catch (const std::bad_alloc&) {
        // Memory can run out after the version was stored, while `why` is being built; clearing it
        // keeps an empty version the sign of failure.
        v.version.clear();
        v.why = "out of memory while asking tgtd's version";
    }
    return v;
}

}  // namespace scsitarget
}  // namespace ksso
