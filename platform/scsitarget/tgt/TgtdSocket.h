// Sends tgtadm's requests to tgtd's control socket itself: a request costs
// tens of microseconds where a tgtadm run costs a process start. Each request
// is built byte for byte as tgtadm 1.0.85 builds it for the command line
// Tgtadm runs, and its answer reads as tgtadm would print it. Nothing is
// thrown: every outcome, tgtd's refusals and failures on this side alike, is
// a TgtdResult. Each call opens a connection of its own, so one object may
// serve several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "scsitarget/tgt/TgtdProtocol.h"

namespace ksso {
namespace scsitarget {

struct TgtdResult {
    // tgtd's error code (tgtproto::TgtdError, 0: done), or one of
    // TgtdSocket's negative codes when no answer was had.
    int code = 0;
    // tgtadm's words for tgtd's code ("this target already exists"), or what
    // went wrong on this side, why, and what to do.
    std::string words;
    // What tgtd answered: the text tgtadm prints.
    std::string text;

    bool ok() const { return code == 0; }
};

class TgtdSocket {
public:
    enum LocalCode : int {
        kNotAnswering = -1,  // nobody listens at the socket (tgtadm exits 107)
        kTimedOut = -2,      // no whole answer within the time limit
        kCut = -3,           // the answer is longer than the cap; it was not read
        kUnsafeSocket = -4,  // the socket could have been placed by another user
        kBrokenAnswer = -5,  // closed without a whole answer, or a length that makes no sense
        kNotSent = -6,       // a request tgtadm would not send or tgtd would drop
    };

    // tgt's possible 32,767 targets at up to 8 KiB each of listing.
    static constexpr size_t kAnswerCapBytes = size_t{256} << 20;
    // The one release whose layout and words this code was tested against.
    static constexpr const char* kTestedVersion = "1.0.85";

    // `controlPort` as tgtadm's -C (0: tgt's default); `limit` bounds each
    // request as a whole: connecting, sending and the answer. `socketBase`
    // is the socket's name without ".PORT".
    TgtdSocket(int controlPort, std::chrono::milliseconds limit,
               size_t answerCapBytes = kAnswerCapBytes,
               std::string socketBase = DefaultSocketBase());

    // Where tgtadm and tgtd look: $TGT_IPC_SOCKET, else /var/run/tgtd/socket.
    static std::string DefaultSocketBase();
    const std::string& path() const { return path_; }

    TgtdResult showSystem() const;   // --op show --mode system
    TgtdResult showTargets() const;  // --op show --mode target
    TgtdResult newTarget(int tid, const std::string& name) const;
    TgtdResult setOffline(int tid) const;
    TgtdResult deleteTarget(int tid, bool force) const;
    TgtdResult newLun(int tid, int lun, const std::string& path) const;
    TgtdResult setLunSerial(int tid, int lun, const std::string& serial) const;  // and the id
    TgtdResult setLunId(int tid, int lun, const std::string& id) const;
    TgtdResult deleteLun(int tid, int lun) const;
    TgtdResult bind(int tid, const std::string& initiator) const;         // -Q
    TgtdResult unbind(int tid, const std::string& initiator) const;       // -Q
    TgtdResult unbindAddress(int tid, const std::string& address) const;  // -I
    TgtdResult dropConnection(int tid, long long session, int connection) const;

    // CHAP accounts (--mode account). tgtd keeps one list of user names with
    // their passwords; with an incoming account bound, a target admits only
    // logins that answer its challenge with one of them, and with the
    // outgoing one bound it answers an initiator's challenge (mutual CHAP).
    // Deleting an account unbinds it from every target too. A user name that
    // is empty or holds a comma (tgtd cuts it there), an empty password and
    // a tid below 1 are not sent. Passwords never appear in `words`.
    TgtdResult showAccounts() const;  // --op show --mode account
    TgtdResult newAccount(const std::string& user, const std::string& password) const;
    TgtdResult deleteAccount(const std::string& user) const;
    TgtdResult bindAccount(int tid, const std::string& user, bool outgoing = false) const;
    TgtdResult unbindAccount(int tid, const std::string& user, bool outgoing = false) const;

    // Any request, checked as tgtadm checks its options where they matter.
    TgtdResult send(const tgtproto::Request& request) const;

    // The version of the tgtd that listens at the socket, as that daemon's
    // own program prints it (tgtd does not tell it over the socket): the
    // listener's process is found from the connection's peer credentials and
    // /proc/PID/exe --version is run, so an upgraded package does not speak
    // for a daemon started before it. Empty, with `why`, when it cannot be
    // had. Runs a process: ask once, not per request.
    struct Version {
        std::string version;
        std::string why;
    };
    Version runningVersion() const;
    bool versionSupported() const { return runningVersion().version == kTestedVersion; }

private:
    TgtdResult exchange(const tgtproto::Request& request) const;  // a sendable one
    std::string controlName() const;

    int controlPort_;
    std::chrono::milliseconds limit_;
    size_t answerCap_;
    std::string path_;
};

}  // namespace scsitarget
}  // namespace ksso
