// Drives tgtd: through its control socket when the running tgtd is the
// release that path was tested against, else through tgtadm (one argument
// vector per request, never a shell). Each request is bounded in time, and a
// refusal carries tgt's own words, the same either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/PlatformLog.h"
#include "os/ProcVisibility.h"

#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/ShowOutput.h"
#include "scsitarget/tgt/TgtdSocket.h"

namespace ksso {
namespace scsitarget {

class TgtadmError : public Failure {
public:
    enum Kind { NotAnswering, Refused, TimedOut, CannotRun, Unexpected };
    TgtadmError(Kind kind, int code, const std::string& text, std::string words)
        : Failure(code, text), kind_(kind), words_(std::move(words)) {}
    Kind kind() const { return kind_; }
    const std::string& words() const { return words_; }  // tgt's reason, when it refused
    bool says(const std::string& phrase) const { return words_.find(phrase) != std::string::npos; }

private:
    Kind kind_;
    std::string words_;
};

class Tgtadm {
public:
    // The target listing takes about 1.1 KB per target, 2.2 KB with a 223-byte
    // name, four ACL entries of 223 bytes and one LUN, and up to about 7.5 KB
    // with two sessions of long-aliased initiators and a backing store path
    // of PATH_MAX. 8 KiB for each of tgt's 32,767 possible tids comes to just
    // under 256 MiB.
    static constexpr size_t kListingCapBytes = size_t{256} << 20;
    // Every other request answers in a line or two.
    static constexpr size_t kReplyCapBytes = size_t{1} << 20;

    // A run whose output exceeds its cap fails: a cut listing would lack
    // targets that exist. Each run is told to `log` at debug, when given.
    Tgtadm(std::string program, int controlPort, std::chrono::milliseconds timeout,
           size_t listingCapBytes = kListingCapBytes,
           std::shared_ptr<const os::PlatformLog> log = nullptr);

    // Speaks to tgtd's control socket from now on when the tgtd answering
    // there is the tested release; otherwise stays with tgtadm. Answers what
    // was chosen and why, for the log.
    std::string chooseTransport();
    // The same, for a tgtd already known to be the tested release.
    std::string speakDirectly();
    bool direct() const { return socket_ != nullptr; }

    std::vector<ShownTarget> showTargets();
    void newTarget(int tid, const std::string& name);
    void setOffline(int tid);
    void deleteTarget(int tid);  // --force: drops idle sessions too
    void newLun(int tid, int lun, const std::string& path);
    void setLunSerial(int tid, int lun, const std::string& serial);  // and the device id
    void setLunId(int tid, int lun, const std::string& id);          // the device id alone
    void deleteLun(int tid, int lun);
    void bind(int tid, const std::string& initiator);
    void unbind(int tid, const std::string& initiator);
    void unbindAddress(int tid, const std::string& address);  // an -I entry
    void dropConnection(int tid, long long session, int connection);

    // The target's nop_count, which tgt uses only while its nop_interval is
    // not 0: nullopt then, since the value is in use. Throws (kNotFound)
    // when tgt has no such tid. One short answer, whatever tgt holds.
    std::optional<long long> idleNopCount(int tid);
    void setNopCount(int tid, long long count);
    // The target's sessions, without a full listing.
    std::vector<ShownNexus> showSessions(int tid);

    // CHAP accounts: tgtd keeps one list of user names with their
    // passwords, bound per target (incoming: the initiator's; outgoing: the
    // target's own, one per target, for mutual CHAP). tgt never shows a
    // password. Through tgtadm a password would be on its command line,
    // which every local user reads in /proc unless /proc hides our
    // processes (hidepid): newAccount refuses then, touching nothing. The
    // password shows as config::kRedacted in every log line and message.
    std::vector<std::string> showAccounts();
    void newAccount(const std::string& user, const std::string& password);
    void deleteAccount(const std::string& user);
    void bindAccount(int tid, const std::string& user, bool outgoing = false);
    void unbindAccount(int tid, const std::string& user, bool outgoing = false);
    // The accounts bound to each target, from the full listing.
    struct BoundAccounts {
        int tid = 0;
        std::string name;
        std::vector<std::string> incoming;
        std::string outgoing;  // empty: none
    };
    std::vector<BoundAccounts> showBoundAccounts();
    // Where newAccount looks whether /proc hides our processes; a seam.
    void setMountInfo(std::string path) { mountInfo_ = std::move(path); }

    const std::string& program() const { return program_; }

private:
    // Runs tgtadm with the control port and --lld iscsi before args; throws
    // TgtadmError unless it exits 0 with its output whole (at most
    // outputCap bytes per stream). Answers its standard output. `secrets`
    // never reach the log or a message.
    std::string run(const std::vector<std::string>& args, size_t outputCap = kReplyCapBytes,
                    const std::vector<std::string>& secrets = {});
    // The same request over the socket when chosen, else through tgtadm.
    using Direct = std::function<TgtdResult(const TgtdSocket&)>;
    std::string request(const Direct& direct, const std::vector<std::string>& args,
                        size_t outputCap = kReplyCapBytes,
                        const std::vector<std::string>& secrets = {});
    std::string answer(const TgtdResult& r, const std::vector<std::string>& args,
                       const std::vector<std::string>& secrets);

    std::string program_;
    int controlPort_;
    std::chrono::milliseconds timeout_;
    size_t listingCap_;
    std::shared_ptr<const os::PlatformLog> log_;
    std::unique_ptr<TgtdSocket> socket_;
    std::string mountInfo_ = os::kMountInfo;
};

}  // namespace scsitarget
}  // namespace ksso
