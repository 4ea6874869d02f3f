#include "scsitarget/RecordStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kSuffix = ".rec";

std::string Errno() {
    return std::strerror(errno);
}

Failure IoFailure(const std::string& what) {
    return Failure(kIoError, what + ": " + Errno());
}

// Each missing component is created; the records themselves are private.
void MakeDirs(const std::string& path, mode_t lastMode) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        bool last = slash == std::string::npos;
        if (::mkdir(part.c_str(), last ? lastMode : 0755) != 0 && errno != EEXIST)
            throw IoFailure("cannot create the state directory " + Shown(part));
        if (last)
            return;
    }
}

bool ReadFile(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw IoFailure("cannot read " + Shown(path));
    }
    text.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            throw IoFailure("cannot read " + Shown(path));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Makes a rename or unlink in the directory survive a crash.
void SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

RecordStore::RecordStore(const std::string& stateDir) : dir_(stateDir + "/tgt") {}

RecordStore::Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_);  // releases the flock
}

RecordStore::Lock RecordStore::lock(std::chrono::milliseconds wait) {
    MakeDirs(dir_, 0700);
    const std::string path = dir_ + "/lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw IoFailure("cannot open the lock file " + Shown(path));
    // Polled rather than blocking, so a holder that hangs cannot hang us.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return Lock(fd);
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Failure f = IoFailure("cannot lock " + Shown(path));
            ::close(fd);
            throw f;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw Failure(kBusy, "another process has held the lock " + Shown(path) + " for over " +
                                     std::to_string(wait.count()) + " ms; nothing was changed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string RecordStore::recordPath(const std::string& target) const {
    // The suffix also keeps names like ".." from meaning a directory.
    return dir_ + "/" + target + kSuffix;
}

std::optional<TargetRecord> RecordStore::load(const std::string& target) const {
    std::string text;
    if (!ReadFile(recordPath(target), text))
        return std::nullopt;
    try {
        TargetRecord record = ParseRecord(text);
        if (record.name != target)
            throw Failure(kIoError, "it names the target " + Shown(record.name));
        return record;
    } catch (const Failure& f) {
        throw Failure(kIoError, std::string(f.what()) + " (" + recordPath(target) + ")");
    }
}

std::vector<TargetRecord> RecordStore::loadAll(std::vector<std::string>& problems) const {
    std::vector<TargetRecord> records;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        if (errno == ENOENT)
            return records;
        throw IoFailure("cannot list " + Shown(dir_));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string file = e->d_name;
        if (file[0] != '.' && EndsWith(file, kSuffix))
            names.push_back(file.substr(0, file.size() - std::strlen(kSuffix)));
    }
    ::closedir(d);
    for (const std::string& name : names) {
        try {
            if (auto r = load(name))
                records.push_back(std::move(*r));
        } catch (const Failure& f) {
            problems.push_back(f.what());
        }
    }
    return records;
}

void RecordStore::writeAtomically(const std::string& path, const std::string& text, bool durable) {
    static std::atomic<unsigned> counter{0};
    const std::string tmp =
        dir_ + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw IoFailure("cannot write " + Shown(tmp));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Failure f = IoFailure("cannot write " + Shown(tmp));
            ::close(fd);
            ::unlink(tmp.c_str());
            throw f;
        }
        done += static_cast<size_t>(n);
    }
    if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
        Failure f = IoFailure("cannot write " + Shown(tmp));
        ::unlink(tmp.c_str());
        throw f;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Failure f = IoFailure("cannot replace " + Shown(path));
        ::unlink(tmp.c_str());
        throw f;
    }
    if (durable)
        SyncDir(dir_);
}

void RecordStore::save(const TargetRecord& record) {
    writeAtomically(recordPath(record.name), FormatRecord(record), true);
}

void RecordStore::remove(const std::string& target) {
    if (::unlink(recordPath(target).c_str()) != 0 && errno != ENOENT)
        throw IoFailure("cannot remove " + Shown(recordPath(target)));
    SyncDir(dir_);
}

int RecordStore::tidHint() const {
    std::string text;
    try {
        if (!ReadFile(dir_ + "/tid-hint", text))
            return 0;
    } catch (const Failure&) {
        return 0;
    }
    int tid = std::atoi(text.c_str());
    return tid > 0 ? tid : 0;
}

void RecordStore::setTidHint(int tid) {
    // A lost hint only costs one more tgtadm run later: no fsync.
    writeAtomically(dir_ + "/tid-hint", std::to_string(tid) + "\n", false);
}

}  // namespace scsitarget
}  // namespace ksso
