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
#include "scsitarget/StateFiles.h"
#include "scsitarget/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kSuffix = ".rec";
// A newer version written without fsync, made durable at commit().
constexpr const char* kPendingSuffix = ".pending";
constexpr const char* kTempPrefix = ".tmp.";
constexpr const char* kHolders = "holders";
constexpr const char* kConf = "conf";
constexpr const char* kMarks = "marks";
constexpr const char* kLeft = "left";
constexpr const char* kUnfinished = "unfinished";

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

}  // namespace

RecordStore::RecordStore(const std::string& stateDir, const std::string& backend)
    : stateDir_(stateDir), dir_(stateDir + "/" + backend), keepsTgtConf_(backend == "tgt") {}

RecordStore::~RecordStore() {
    // The backends commit and report; this is only for one that did not get
    // that far. A failure leaves the newer versions for the next commit.
    try {
        commit(std::chrono::milliseconds(10000));
    } catch (const Failure&) {
    }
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

void RecordStore::requireTrusted() const {
    if (trusted_)
        return;
    struct stat st;
    if (::lstat(dir_.c_str(), &st) != 0 && errno == ENOENT)
        return;  // nothing kept yet
    RequireSafeAncestors(stateDir_);
    RequireOwnDir(stateDir_);
    RequireOwnDir(dir_);
    for (const char* sub : {kMarks, kConf, kHolders, kLeft}) {
        const std::string path = dir_ + "/" + sub;
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
            RequireOwnDir(path);
    }
    trusted_ = true;
}

RecordStore::Lock RecordStore::lock(std::chrono::milliseconds wait) {
    // Checked once per store: only root or we could change them afterwards.
    if (!checked_) {
        MakeDirs(dir_, 0700);
        RequireSafeAncestors(stateDir_);
        RequireOwnDir(stateDir_);
        RequireOwnDir(dir_);
    }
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
    if (!checked_) {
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
        checked_ = true;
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
    for (const std::string& dir :
         {dir_, dir_ + "/" + kConf, dir_ + "/" + kMarks, dir_ + "/" + kLeft})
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

std::string RecordStore::pendingPath(const std::string& target) const {
    return dir_ + "/" + target + kPendingSuffix;
}

std::string RecordStore::confPath(const std::string& target) const {
    return dir_ + "/" + kConf + "/" + target + ".conf";
}

std::optional<TargetRecord> RecordStore::read(const std::string& path,
                                              const std::string& target) const {
    try {
        std::string text;
        if (!ReadOwnFile(path, text))
            return std::nullopt;
        TargetRecord record = ParseRecord(text);
        if (record.name != target)
            throw Failure(kIoError, "it names the target " + Shown(record.name));
        return record;
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + " (" + path + ")");
    }
}

std::optional<TargetRecord> RecordStore::loadDurable(const std::string& target) const {
    return read(recordPath(target), target);
}

// A pending version is never cut by a killed writer (it is renamed into
// place whole); one a machine crash left damaged gives way to the durable
// record, the state of the last call that ended well.
std::optional<TargetRecord> RecordStore::load(const std::string& target) const {
    requireTrusted();
    try {
        if (std::optional<TargetRecord> pending = read(pendingPath(target), target))
            return pending;
    } catch (const Failure& f) {
        if (f.code() == kWouldWidenAccess)
            throw;
    }
    return loadDurable(target);
}

std::vector<TargetRecord> RecordStore::loadAll(std::vector<std::string>& problems) const {
    requireTrusted();
    std::vector<TargetRecord> records;
    std::set<std::string> names;
    for (const std::string& file : Entries(dir_)) {
        if (file[0] == '.')
            continue;
        if (EndsWith(file, kSuffix))
            names.insert(file.substr(0, file.size() - std::strlen(kSuffix)));
        else if (EndsWith(file, kPendingSuffix))
            names.insert(file.substr(0, file.size() - std::strlen(kPendingSuffix)));
    }
    for (const std::string& name : names) {
        try {
            read(pendingPath(name), name);
        } catch (const Failure& f) {
            if (f.code() != kWouldWidenAccess)
                problems.push_back(std::string(f.what()) +
                                   ": a newer version that a machine crash cut short; the "
                                   "durable record is used");
        }
        try {
            if (auto r = load(name))
                records.push_back(std::move(*r));
        } catch (const Failure& f) {
            problems.push_back(f.what());
        }
    }
    return records;
}

// tgt's service may read the configuration files at any moment, also after a
// machine crash that lost what was not yet on the disk: no file may bring back
// more than a durable record grants. So a file is written at once only with
// what both the durable record and the new one grant (a grant that goes
// leaves it at once), and brought up to the record in commit(), once the
// record is durable.
void RecordStore::save(const TargetRecord& record) {
    RewriteWhole(pendingPath(record.name), FormatRecord(record));
    touched_.insert(record.name);
    if (!keepsTgtConf_)
        return;
    writeConf(record.name, [&]() -> std::optional<std::string> {
        if (record.deleting)
            return std::nullopt;
        std::optional<TargetRecord> durable;
        try {
            durable = loadDurable(record.name);
        } catch (const Failure&) {
            // A damaged record grants nothing.
        }
        if (!durable || durable->deleting)
            durable = TargetRecord(record.name);
        return FormatTgtConf(ConfCommon(*durable, record));
    });
}

// A missing file grants nothing: it is left for commit() to write.
void RecordStore::writeConf(const std::string& target,
                            const std::function<std::optional<std::string>()>& text) {
    const std::string path = confPath(target);
    std::string now;
    if (!ReadOwnFile(path, now))
        return;
    const std::optional<std::string> wanted = text();
    if (!wanted) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw IoFailure("cannot remove " + Shown(path));
        return;
    }
    if (now != *wanted)
        WriteAtomically(path, *wanted, false);
}

void RecordStore::remove(const std::string& target) {
    dropMark(target);
    if (keepsTgtConf_)
        writeConf(target, [] { return std::optional<std::string>(); });
    for (const std::string& path : {pendingPath(target), recordPath(target)})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw IoFailure("cannot remove " + Shown(path));
    touched_.insert(target);
}

void RecordStore::adoptPending() {
    for (const std::string& file : Entries(dir_)) {
        if (file[0] == '.' || !EndsWith(file, kPendingSuffix))
            continue;
        const std::string target = file.substr(0, file.size() - std::strlen(kPendingSuffix));
        if (touched_.insert(target).second)
            adopted_.insert(target);
    }
}

std::vector<std::string> RecordStore::commit(std::chrono::milliseconds wait) {
    if (touched_.empty())
        return {};
    Lock held = lock(wait);
    try {
        return commitLocked();
    } catch (const Failure& f) {
        throw Failure(f.code(), "the records of this call could not be made durable: " +
                                    std::string(f.what()) +
                                    "; what the call set up is in effect and its records are "
                                    "in place, but a crash of this machine before the next "
                                    "call ends well may lose them");
    }
}

// Three steps, each on the disk before the next begins: configuration files
// that shrank, the records, then the configuration files grown up to them.
// Only a failure with this store's own records fails the commit; one with
// what another client left, or a configuration file that stays behind its
// record (it grants less), is reported.
std::vector<std::string> RecordStore::commitLocked() {
    std::vector<std::string> problems;
    std::set<std::string> durable;
    auto failed = [&](const std::string& t, const Failure& f, const std::string& consequence) {
        if (adopted_.count(t) == 0)
            throw f;
        problems.push_back(std::string(f.what()) + consequence);
    };
    const std::string confDir = dir_ + "/" + kConf;
    for (const std::string& t : touched_) {
        try {
            if (keepsTgtConf_)
                SyncFile(confPath(t));
        } catch (const Failure& f) {
            failed(t, f, "; the record of " + Shown(t) + " was not made durable");
            continue;
        }
        durable.insert(t);
    }
    if (keepsTgtConf_)
        SyncDir(confDir);
    for (const std::string& t : durable) {
        const std::string pending = pendingPath(t);
        try {
            if (!read(pending, t))
                continue;
        } catch (const Failure& f) {
            if (f.code() == kWouldWidenAccess)
                throw;
            problems.push_back(std::string(f.what()) +
                               ": a newer version that a machine crash cut short was removed; "
                               "the durable record stays");
            ::unlink(pending.c_str());
            continue;
        }
        try {
            SyncFile(pending);
            if (::rename(pending.c_str(), recordPath(t).c_str()) != 0)
                throw IoFailure("cannot replace " + Shown(recordPath(t)));
        } catch (const Failure& f) {
            failed(t, f, "; the record of " + Shown(t) + " was not made durable");
        }
    }
    SyncDir(dir_);
    if (keepsTgtConf_)
        growConf(durable, problems);
    touched_.clear();
    adopted_.clear();
    return problems;
}

// A file left behind grants less than its record, which the service start
// makes up for after a reboot: reported, not failed.
void RecordStore::growConf(const std::set<std::string>& targets,
                           std::vector<std::string>& problems) {
    bool grown = false;
    for (const std::string& t : targets) {
        try {
            std::optional<TargetRecord> record = loadDurable(t);
            if (!record || record->deleting)
                continue;
            const std::string text = FormatTgtConf(*record);
            std::string now;
            if (ReadOwnFile(confPath(t), now) && now == text)
                continue;
            WriteAtomically(confPath(t), text, true, false);
            grown = true;
        } catch (const Failure& f) {
            problems.push_back(std::string(f.what()) + "; tgt's configuration file of " + Shown(t) +
                               " stays behind its record (tgt's service brings back less after "
                               "a reboot, and the service start restores the rest); the next "
                               "call that changes the target writes it");
        }
    }
    if (grown)
        SyncDir(dir_ + "/" + kConf);
}

std::optional<RecordStore::Mark> RecordStore::loadMark(const std::string& target) const {
    std::string body;
    try {
        if (ReadInPlace(dir_ + "/" + kMarks + "/" + target, body) != InPlace::Whole)
            return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;  // unreadable: tgt is listed instead
    }
    Mark m;
    char end = 0;
    if (std::sscanf(body.c_str(), "%d %lld%c", &m.tid, &m.value, &end) != 3 || end != '\n' ||
        m.tid <= 0 || m.value <= 0)
        return std::nullopt;
    return m;
}

void RecordStore::saveMark(const std::string& target, const Mark& mark) {
    WriteInPlace(dir_ + "/" + kMarks + "/" + target,
                 std::to_string(mark.tid) + " " + std::to_string(mark.value) + "\n");
}

void RecordStore::dropMark(const std::string& target) {
    ::unlink((dir_ + "/" + kMarks + "/" + target).c_str());
}

bool RecordStore::leftToOthers(const std::string& target) const {
    requireTrusted();
    std::string body;
    return ReadInPlace(dir_ + "/" + kLeft + "/" + target, body) == InPlace::Whole;
}

void RecordStore::setLeftToOthers(const std::string& target, bool left) {
    const std::string dir = dir_ + "/" + kLeft;
    if (!left) {
        ::unlink((dir + "/" + target).c_str());
        return;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoFailure("cannot create " + Shown(dir));
    RequireOwnDir(dir);
    WriteInPlace(dir + "/" + target, "left\n");
}

std::vector<std::string> RecordStore::unfinished() const {
    std::string body;
    std::vector<std::string> targets;
    try {
        switch (ReadInPlace(dir_ + "/" + kUnfinished, body)) {
            case InPlace::Absent:
                return targets;
            case InPlace::Damaged:
                return {"*"};
            case InPlace::Whole:
                break;
        }
    } catch (const Failure&) {
        return {"*"};  // unreadable: as if every target were
    }
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        if (end > start)
            targets.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return targets;
}

// Not made durable: after a crash of the machine, tgtd starts empty and the
// service start lists it whole anyway.
void RecordStore::setUnfinished(const std::vector<std::string>& targets) {
    std::string body;
    for (const std::string& t : targets)
        body += t + "\n";
    WriteInPlace(dir_ + "/" + kUnfinished, body);
}

namespace {

std::optional<RecordStore::FullListing> ReadTgtdSeen(const std::string& path) {
    std::string body;
    try {
        if (ReadInPlace(path, body) != InPlace::Whole)
            return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;
    }
    RecordStore::FullListing l;
    char end = 0;
    if (std::sscanf(body.c_str(), "%llu %llu %lld %lld%c", &l.socketDev, &l.socketIno,
                    &l.socketChangedNs, &l.bootSeconds, &end) != 5 ||
        end != '\n')
        return std::nullopt;
    return l;
}

void WriteTgtdSeen(const std::string& path, const RecordStore::FullListing& l) {
    WriteInPlace(path, std::to_string(l.socketDev) + " " + std::to_string(l.socketIno) + " " +
                           std::to_string(l.socketChangedNs) + " " + std::to_string(l.bootSeconds) +
                           "\n");
}

}  // namespace

std::optional<RecordStore::FullListing> RecordStore::lastFullListing() const {
    return ReadTgtdSeen(dir_ + "/listed");
}

void RecordStore::setLastFullListing(const FullListing& l) {
    WriteTgtdSeen(dir_ + "/listed", l);
}

std::optional<RecordStore::FullListing> RecordStore::directTgtd() const {
    return ReadTgtdSeen(dir_ + "/direct");
}

void RecordStore::setDirectTgtd(const std::optional<FullListing>& tgtd) {
    if (tgtd)
        WriteTgtdSeen(dir_ + "/direct", *tgtd);
    else
        WriteInPlace(dir_ + "/direct", "");
}

int RecordStore::tidHint() const {
    std::string body;
    try {
        if (ReadInPlace(dir_ + "/tid-hint", body) != InPlace::Whole)
            return 0;
    } catch (const Failure&) {
        return 0;
    }
    int tid = std::atoi(body.c_str());
    return tid > 0 ? tid : 0;
}

void RecordStore::setTidHint(int tid) {
    // A lost hint only costs one more request later: no fsync.
    WriteInPlace(dir_ + "/tid-hint", std::to_string(tid) + "\n");
}

}  // namespace scsitarget
}  // namespace ksso
