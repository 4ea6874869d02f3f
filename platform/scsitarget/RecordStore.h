// The grant records under <sStateDir>/tgt: one file per target, replaced
// atomically (temporary file, fsync, rename), and one lock file that
// serialises the requests of every process using the same state directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scsitarget/TargetRecord.h"

namespace ksso {
namespace scsitarget {

class RecordStore {
public:
    explicit RecordStore(const std::string& stateDir);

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

    // Creates the directories if need be; throws Failure (kBusy) when another
    // holder keeps the lock longer than `wait`.
    Lock lock(std::chrono::milliseconds wait);

    std::optional<TargetRecord> load(const std::string& target) const;
    // Every record; a damaged one is left out and described in `problems`.
    std::vector<TargetRecord> loadAll(std::vector<std::string>& problems) const;
    void save(const TargetRecord& record);
    void remove(const std::string& target);

    // Where the last target was created: only a first guess for a free tid,
    // never a tid to act on.
    int tidHint() const;
    void setTidHint(int tid);

    const std::string& dir() const { return dir_; }

private:
    std::string recordPath(const std::string& target) const;
    void writeAtomically(const std::string& path, const std::string& text, bool durable);

    std::string dir_;
};

}  // namespace scsitarget
}  // namespace ksso
