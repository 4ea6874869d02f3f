#include "scsitarget/RecordStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "scsitarget/Failure.h"
#include "scsitarget/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kSuffix = ".rec";
constexpr const char* kTempPrefix = ".tmp.";
constexpr const char* kHolders = "holders";
constexpr const char* kConf = "conf";
constexpr const char* kMarks = "marks";
constexpr const char* kUnfinished = "unfinished";

std::string Errno() {
    return std::strerror(errno);
}

Failure IoFailure(const std::string& what) {
    const bool full = errno == ENOSPC || errno == EDQUOT;
    return Failure(kIoError, what + ": " + Errno() +
                                 (full ? " (the file system of the state directory is full: make "
                                         "room there and repeat the request)"
                                       : ""));
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Failure Untrusted(const std::string& what, const std::string& path, const std::string& why) {
    return Failure(kWouldWidenAccess,
                   what + " " + Shown(path) + " " + why +
                       ": whoever can write there could have any file exported, so it is not "
                       "used and nothing was done; make it the effective user's and private "
                       "(chown " +
                       std::to_string(::geteuid()) + " and chmod go-w), or remove it");
}

// Why an entry we keep records in or read records from cannot be trusted;
// empty when it can.
std::string OwnershipProblem(const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
               std::to_string(::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by group or others (mode " + Octal(st.st_mode) + ")";
    return std::string();
}

// A directory we keep records in: ours, private, not a symlink.
void RequireOwnDir(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw IoFailure("cannot examine the state directory " + Shown(path));
    if (S_ISLNK(st.st_mode))
        throw Untrusted("the state directory", path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        throw Untrusted("the state directory", path, "is not a directory");
    if (std::string problem = OwnershipProblem(st); !problem.empty())
        throw Untrusted("the state directory", path, problem);
}

// The directories above: another user may not be able to swap what lies
// below them (owned by root or us, and writable by others only when sticky).
void RequireSafeAncestors(const std::string& path) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string up = path.substr(0, slash);
        struct stat st;
        if (::stat(up.c_str(), &st) != 0)
            throw IoFailure("cannot examine " + Shown(up));
        if (st.st_uid != 0 && st.st_uid != ::geteuid())
            throw Untrusted(
                "the directory", up,
                "above the state directory is owned by uid " + std::to_string(st.st_uid));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            throw Untrusted("the directory", up,
                            "above the state directory is writable by group or others (mode " +
                                Octal(st.st_mode) + ") without the sticky bit");
    }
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

// Opens a file of ours without following a symlink, and checks it is ours.
// -1 with errno ENOENT when it does not exist.
int OpenOwn(const std::string& path, int flags, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ELOOP)
            throw Untrusted("the file", path, "is a symbolic link");
        throw IoFailure("cannot open " + Shown(path));
    }
    struct stat st;
    std::string problem;
    if (::fstat(fd, &st) != 0)
        problem = std::string("cannot be examined: ") + Errno();
    else if (!S_ISREG(st.st_mode))
        problem = "is not a regular file";
    else
        problem = OwnershipProblem(st);
    if (!problem.empty()) {
        ::close(fd);
        throw Untrusted("the file", path, problem);
    }
    return fd;
}

bool ReadFile(const std::string& path, std::string& text) {
    int fd = OpenOwn(path, O_RDONLY);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Failure f = IoFailure("cannot read " + Shown(path));
            ::close(fd);
            throw f;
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

bool StartsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

bool TokenText(const std::string& token) {
    if (token.size() != 32)
        return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT)
            return names;
        throw IoFailure("cannot list " + Shown(dir));
    }
    while (dirent* e = ::readdir(d))
        names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

RecordStore::RecordStore(const std::string& stateDir, const std::string& backend)
    : stateDir_(stateDir), dir_(stateDir + "/" + backend), keepsTgtConf_(backend == "tgt") {}

RecordStore::~RecordStore() {
    if (tokenFd_ >= 0) {
        // A child forked after the token was made shares it; only its maker
        // may end it.
        if (::getpid() == tokenPid_)
            ::unlink((dir_ + "/" + kHolders + "/" + token_).c_str());
        ::close(tokenFd_);
    }
}

RecordStore::Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_);  // releases the flock
}

RecordStore::Lock RecordStore::lock(std::chrono::milliseconds wait) {
    MakeDirs(dir_, 0700);
    RequireSafeAncestors(stateDir_);
    RequireOwnDir(stateDir_);
    RequireOwnDir(dir_);
    const std::string path = dir_ + "/lock";
    int fd = OpenOwn(path, O_RDWR | O_CREAT);
    // Polled rather than blocking, so a holder that hangs cannot hang us.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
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
    Lock held(fd);
    const std::string marks = dir_ + "/" + kMarks;
    if (::mkdir(marks.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoFailure("cannot create " + Shown(marks));
    RequireOwnDir(marks);
    if (keepsTgtConf_) {
        const std::string conf = dir_ + "/" + kConf;
        if (::mkdir(conf.c_str(), 0700) != 0 && errno != EEXIST)
            throw IoFailure("cannot create " + Shown(conf));
        RequireOwnDir(conf);
    }
    if (tokenFd_ < 0)
        makeToken();
    return held;
}

void RecordStore::makeToken() {
    const std::string dir = dir_ + "/" + kHolders;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoFailure("cannot create " + Shown(dir));
    RequireOwnDir(dir);
    static const char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char bytes[16];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            throw IoFailure("cannot draw a client token");
        std::string token;
        for (unsigned char b : bytes) {
            token += hex[b >> 4];
            token += hex[b & 15];
        }
        const std::string path = dir + "/" + token;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            throw IoFailure("cannot create the client token " + Shown(path));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            Failure f = IoFailure("cannot lock the client token " + Shown(path));
            ::close(fd);
            ::unlink(path.c_str());
            throw f;
        }
        token_ = token;
        tokenFd_ = fd;
        tokenPid_ = ::getpid();
        return;
    }
    throw Failure(kIoError, "cannot make a client token in " + Shown(dir));
}

bool RecordStore::alive(const std::string& token) const {
    if (token.empty())
        return false;
    if (token == token_)
        return true;
    if (!TokenText(token))
        return false;
    const std::string path = dir_ + "/" + kHolders + "/" + token;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The client holds its token locked while it lives; the kernel lets go of
    // the lock when the client dies, however it dies.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void RecordStore::sweep() {
    for (const std::string& dir : {dir_, dir_ + "/" + kConf, dir_ + "/" + kMarks})
        for (const std::string& name : Entries(dir))
            if (StartsWith(name, kTempPrefix))
                ::unlink((dir + "/" + name).c_str());
    const std::string holders = dir_ + "/" + kHolders;
    for (const std::string& name : Entries(holders))
        if (TokenText(name) && !alive(name))
            ::unlink((holders + "/" + name).c_str());
}

std::string RecordStore::recordPath(const std::string& target) const {
    // The suffix also keeps names like ".." from meaning a directory.
    return dir_ + "/" + target + kSuffix;
}

std::optional<TargetRecord> RecordStore::load(const std::string& target) const {
    try {
        std::string text;
        if (!ReadFile(recordPath(target), text))
            return std::nullopt;
        TargetRecord record = ParseRecord(text);
        if (record.name != target)
            throw Failure(kIoError, "it names the target " + Shown(record.name));
        return record;
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + " (" + recordPath(target) + ")");
    }
}

std::vector<TargetRecord> RecordStore::loadAll(std::vector<std::string>& problems) const {
    std::vector<TargetRecord> records;
    std::vector<std::string> names;
    for (const std::string& file : Entries(dir_))
        if (file[0] != '.' && EndsWith(file, kSuffix))
            names.push_back(file.substr(0, file.size() - std::strlen(kSuffix)));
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
    const std::string tmp = path.substr(0, path.rfind('/') + 1) + kTempPrefix +
                            std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
        SyncDir(path.substr(0, path.rfind('/')));
}

std::string RecordStore::confPath(const std::string& target) const {
    return dir_ + "/" + kConf + "/" + target + ".conf";
}

void RecordStore::writeConf(const TargetRecord& record) {
    if (!keepsTgtConf_)
        return;
    if (record.deleting) {
        removeFile(confPath(record.name));
        return;
    }
    writeAtomically(confPath(record.name), FormatTgtConf(record), true);
}

void RecordStore::removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw IoFailure("cannot remove " + Shown(path));
    SyncDir(path.substr(0, path.rfind('/')));
}

// tgt's service may read the configuration file at any moment: at no moment
// may it bring back more than the record grants. So a change that takes
// something away reaches the file first, one that adds reaches it last.
void RecordStore::save(const TargetRecord& record) {
    std::optional<TargetRecord> before;
    try {
        before = load(record.name);
    } catch (const Failure&) {
        // A damaged record grants nothing: the file is replaced as new.
    }
    const bool hadConf = before && !before->deleting;
    const TargetRecord old = hadConf ? *before : TargetRecord(record.name);
    const bool shrinks = record.deleting || ConfWithin(record, old);
    const bool grows = !record.deleting && ConfWithin(old, record);
    const std::string recordText = FormatRecord(record);
    if (shrinks && grows && hadConf) {
        writeAtomically(recordPath(record.name), recordText, true);
    } else if (shrinks) {
        writeConf(record);
        writeAtomically(recordPath(record.name), recordText, true);
    } else if (grows) {
        writeAtomically(recordPath(record.name), recordText, true);
        writeConf(record);
    } else {
        writeConf(ConfCommon(old, record));
        writeAtomically(recordPath(record.name), recordText, true);
        writeConf(record);
    }
}

std::optional<RecordStore::Mark> RecordStore::loadMark(const std::string& target) const {
    std::string text;
    try {
        if (!ReadFile(dir_ + "/" + kMarks + "/" + target, text))
            return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;  // unreadable: tgt is listed instead
    }
    Mark m;
    char end = 0;
    if (std::sscanf(text.c_str(), "%d %lld%c", &m.tid, &m.value, &end) != 3 || end != '\n' ||
        m.tid <= 0 || m.value <= 0)
        return std::nullopt;
    return m;
}

void RecordStore::saveMark(const std::string& target, const Mark& mark) {
    writeAtomically(dir_ + "/" + kMarks + "/" + target,
                    std::to_string(mark.tid) + " " + std::to_string(mark.value) + "\n", false);
}

void RecordStore::dropMark(const std::string& target) {
    ::unlink((dir_ + "/" + kMarks + "/" + target).c_str());
}

std::vector<std::string> RecordStore::unfinished() const {
    std::string text;
    std::vector<std::string> targets;
    try {
        if (!ReadFile(dir_ + "/" + kUnfinished, text))
            return targets;
    } catch (const Failure&) {
        return {"*"};  // unreadable: as if every target were
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            targets.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return targets;
}

// Not made durable: after a crash of the machine, tgtd starts empty and the
// service start lists it whole anyway.
void RecordStore::setUnfinished(const std::vector<std::string>& targets) {
    const std::string path = dir_ + "/" + kUnfinished;
    if (targets.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw IoFailure("cannot remove " + Shown(path));
        return;
    }
    std::string text;
    for (const std::string& t : targets)
        text += t + "\n";
    writeAtomically(path, text, false);
}

void RecordStore::remove(const std::string& target) {
    dropMark(target);
    if (keepsTgtConf_)
        removeFile(confPath(target));
    removeFile(recordPath(target));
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
