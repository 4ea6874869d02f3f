// The grant records under <sStateDir>/tgt: one file per target, replaced
// atomically (temporary file, rename), each with its export in tgt's own
// configuration format under conf/, and one lock file that serialises the
// requests of every process using the same state directory. A request's
// writes are seen at once by every process; they reach the disk together,
// when the connection ends (commit): until then a newer version sits next to
// the durable one, so that a machine crash leaves one or the other whole.
// The directory is trusted only while it is ours: a directory or file not
// owned by the effective user, writable by group or others, or a symlink, is
// refused, since whoever can write a record can have any file exported.
//
// Each client also holds a token file (holders/<token>) locked for as long as
// it lives, so that another process can tell unfinished work of a live client
// from what a killed one left behind.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scsitarget/core/ServiceFiles.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

class RecordStore {
public:
    // The records of one backend, under <stateDir>/<backend>; only tgt's
    // also keep tgt's configuration files (conf/).
    explicit RecordStore(const std::string& stateDir, const std::string& backend = "tgt");
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Holds the lock file exclusively until destroyed (flock, so separate
    // clients in one process exclude each other as well).
    class Lock {
    public:
        explicit Lock(int fd) : fd_(fd) {}
        ~Lock();
        Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;

    private:
        int fd_;
    };

    // Creates the directories if need be and checks that they are ours;
    // throws Failure (kBusy) when another holder keeps the lock longer than
    // `wait`. The first lock also makes this client's token.
    Lock lock(std::chrono::milliseconds wait);

    // Throws Failure (kWouldWidenAccess), saying which and how to fix it,
    // unless every directory of the store that exists is ours and private:
    // what is read from the store is trusted as the directory is. Done by
    // every load, so a reader without the lock (ksso-host list, ListLuns)
    // gets it as well.
    void requireTrusted() const;

    // The newest version of the record: the one written since the last
    // commit (by any process), else the durable one.
    std::optional<TargetRecord> load(const std::string& target) const;
    // Every record; a damaged one is left out and described in `problems`.
    std::vector<TargetRecord> loadAll(std::vector<std::string>& problems) const;
    // Written at once, so that the next request of any process sees it even
    // if this one is killed, and made durable by commit().
    void save(const TargetRecord& record);
    void remove(const std::string& target);
    // Makes what this store saved and removed durable, then brings tgt's
    // configuration files up to the records (see save). Takes the lock.
    // What it found damaged and left alone is returned for the log.
    std::vector<std::string> commit(std::chrono::milliseconds wait);
    // Under the lock: the next commit also covers what other processes saved
    // and did not commit (killed ones).
    void adoptPending();

    // The mark set on a target's tid in tgt (TgtBackend), which proves that
    // tid still holds the target we made. A cache only, never made durable:
    // without one, tgt is listed whole.
    struct Mark {
        int tid = 0;
        long long value = 0;
    };
    std::optional<Mark> loadMark(const std::string& target) const;
    void saveMark(const std::string& target, const Mark& mark);
    void dropMark(const std::string& target);  // needs no space on a full disk

    // Targets left in tgt to what is not ours: our LUNs and grants went, the
    // record was dropped, and the target stays for its other LUNs. A later
    // unmap there has nothing of ours left to do. A note only, never made
    // durable: without it, that unmap is refused as for any target we keep
    // no record of.
    bool leftToOthers(const std::string& target) const;
    void setLeftToOthers(const std::string& target, bool left);

    // The targets of a request under way, written before it changes tgt and
    // cleared when it ends well: what a killed or failed request may have
    // left half-done is looked at in a full listing by the next one.
    std::vector<std::string> unfinished() const;
    void setUnfinished(const std::vector<std::string>& targets);

    // When a service start last listed tgt whole, and which tgtd it was
    // (its control socket: a restarted tgtd makes a new one). A cache: its
    // loss only costs a full listing.
    struct FullListing {
        unsigned long long socketDev = 0, socketIno = 0;
        long long socketChangedNs = 0;
        long long bootSeconds = 0;  // CLOCK_BOOTTIME
        bool operator==(const FullListing& o) const {
            return socketDev == o.socketDev && socketIno == o.socketIno &&
                   socketChangedNs == o.socketChangedNs;
        }
    };
    std::optional<FullListing> lastFullListing() const;
    void setLastFullListing(const FullListing& listing);
    // The tgtd (as above) found to be the release the control socket is
    // spoken to directly for: finding a release runs a process.
    std::optional<FullListing> directTgtd() const;
    void setDirectTgtd(const std::optional<FullListing>& tgtd);

    // Where the last target was created: only a first guess for a free tid,
    // never a tid to act on.
    int tidHint() const;
    void setTidHint(int tid);

    // This client's token; empty before the first lock.
    const std::string& holder() const { return token_; }
    // Whether the client of that token is still running (ours is).
    bool alive(const std::string& token) const;
    // Removes what killed writers and clients left: temporary files and
    // tokens nobody holds. Only under the lock.
    void sweep();

    const std::string& dir() const { return dir_; }

private:
    std::string recordPath(const std::string& target) const;
    // A newer version of the record, not yet made durable.
    std::string pendingPath(const std::string& target) const;
    // tgt's own configuration of the target, under conf/.
    std::string confPath(const std::string& target) const;
    std::optional<TargetRecord> read(const std::string& path, const std::string& target) const;
    std::optional<TargetRecord> loadDurable(const std::string& target) const;
    // Replaces the file, if there is one, unless it holds that text already;
    // nullopt removes it. `text` is asked only when the file exists.
    void writeConf(const std::string& target,
                   const std::function<std::optional<std::string>()>& text);
    std::vector<std::string> commitLocked();
    void growConf(const std::set<std::string>& targets, std::vector<std::string>& problems);
    void makeToken();

    std::string stateDir_;
    std::string dir_;
    const ServiceFiles* files_;  // null: the service reads no files of ours
    bool checked_ = false;
    mutable bool trusted_ = false;
    // Saved or removed since the last commit.
    std::set<std::string> touched_;
    // Of those, what other clients left (adoptPending).
    std::set<std::string> adopted_;
    std::string token_;
    int tokenFd_ = -1;
    int tokenPid_ = 0;
};

}  // namespace scsitarget
}  // namespace ksso
