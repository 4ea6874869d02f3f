// The state directory's trust checks, the call's lock, and the client tokens
// that tell a live client's work from a dead one's.
#include "scsitarget/core/RecordStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/StateFiles.h"
#include "scsitarget/core/StoreLayout.h"

namespace ksso {
namespace scsitarget {

using namespace store;

RecordStore::Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_);  // releases the flock
}

// Success is remembered, so later calls cost nothing. While the directory does not exist nothing
// is remembered, and the checks run once it does.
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
        // A missing subdirectory is fine. If lstat fails for another reason, RequireOwnDir meets
        // the same failure and reports it.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
            RequireOwnDir(path);
    }
    trusted_ = true;
}

// Gives the call's exclusive lock. The directories are made and checked before the lock file is
// opened in them; marks and conf follow under the lock. `checked_` is set last, so a failure on
// the way has the next call do it all again.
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
        // A flock belongs to the open file, and each call opens its own. A second lock() in the
        // same process thus waits for the first as well, and ends in kBusy if that one is never
        // released.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Failure f = IoFailure("cannot lock " + Shown(path));
            ::close(fd);
            throw f;
        }
        // Tested after an attempt, so a wait of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw Failure(kBusy, "another process has held the lock " + Shown(path) + " for over " +
                                     std::to_string(wait.count()) + " ms; nothing was changed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // From here the descriptor belongs to `held`, and whatever throws below releases the lock.
    Lock held(fd);
    if (!checked_) {
        const std::string marks = dir_ + "/" + kMarks;
        if (::mkdir(marks.c_str(), 0700) != 0 && errno != EEXIST)
            throw IoFailure("cannot create " + Shown(marks));
        RequireOwnDir(marks);
        if (files_ != nullptr) {
            const std::string conf = dir_ + "/" + kConf;
            if (::mkdir(conf.c_str(), 0700) != 0 && errno != EEXIST)
                throw IoFailure("cannot create " + Shown(conf));
            RequireOwnDir(conf);
        }
        checked_ = true;
    }
    // Made while the lock is held: a new token file is unlocked for a moment, and a sweep() under
    // the same lock cannot come between and take it for a dead client's.
    if (tokenFd_ < 0)
        makeToken();
    return held;
}

// Creates a file named after 16 random bytes and keeps it open and locked in `tokenFd_`; alive()
// in other processes looks for that lock. Each byte gives two hex digits, 0xa7 giving "a7", hence
// the 32 that TokenText asks for.
void RecordStore::makeToken() {
    const std::string dir = dir_ + "/" + kHolders;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoFailure("cannot create " + Shown(dir));
    RequireOwnDir(dir);
    static const char hex[] = "0123456789abcdef";
    // Only a name already taken leads to another attempt; other failures throw at once.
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
        // Set only when file and lock are both there, so after a failure `tokenFd_` stays negative
        // and the next lock() tries again.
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
    // Our own token needs no probe.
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

// Removes temporary files whatever their age, so no WriteAtomically may be under way in these
// directories: its rename would find the file gone. Tokens go only when alive() denies them, which
// spares our own.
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

}  // namespace scsitarget
}  // namespace ksso
