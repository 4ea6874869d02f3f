/*
 * Reads, replaces and syncs small files that must belong to the effective user. OpenOwn is the
 * gate for reads and for writes to an existing file: it opens first, then judges the open
 * descriptor. Content is written in two ways: WriteAtomically swaps in a new file by rename, while
 * RewriteWhole and WriteInPlace overwrite the old one and rely on padding, or on a header with
 * length and checksum, against old tails. Failures are thrown with the text of errno, so each is
 * built before a close or unlink can change errno.
 */
#include "scsitarget/core/StateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kTempPrefix = ".tmp.";
constexpr const char* kInPlaceMagic = "ksso-cache";

std::string Errno() {
    return std::strerror(errno);
}

// Expects a path with a slash in it: "/var/x/rec" gives "/var/x". Without one, rfind yields npos
// and the whole path comes back.
std::string Dir(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Writes from offset 0, whatever the descriptor's position, and goes on after a short write. A
// result of 0 counts as a failure, since repeating it could loop forever. Empty text writes
// nothing.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw IoFailure("cannot write " + Shown(path));
        done += static_cast<size_t>(n);
    }
}

// Covers the exact bytes of the body: "left\n" gives "ksso-cache 5 " plus 16 hex digits and a line
// break. ReadInPlace builds the same line again and compares, so a change of format makes existing
// caches read as Damaged.
std::string InPlaceHeader(const std::string& body) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
    for (unsigned char c : body) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char header[80];
    std::snprintf(header, sizeof header, "%s %zu %016" PRIx64 "\n", kInPlaceMagic, body.size(), h);
    return header;
}

}  // namespace

// The mask drops the file type, so 0100644 prints as "0644", and leaves at most four digits, which
// fit the buffer.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads errno at the time of the call, so call it before any cleanup that may set errno anew.
Failure IoFailure(const std::string& what) {
    const bool full = errno == ENOSPC || errno == EDQUOT;
    return Failure(kIoError, what + ": " + Errno() +
                                 (full ? " (the file system of the state directory is full: make "
                                         "room there and repeat the request)"
                                       : ""));
}

// `why` continues the sentence after the path, so it starts with a verb, as in "is a symbolic
// link".
Failure Untrusted(const std::string& what, const std::string& path, const std::string& why) {
    return Failure(kWouldWidenAccess,
                   what + " " + Shown(path) + " " + why +
                       ": whoever can write there could have any file exported, so it is not "
                       "used and nothing was done; make it the effective user's and private "
                       "(chown " +
                       std::to_string(::geteuid()) + " and chmod go-w), or remove it");
}

// Reports the first problem only, the owner before the mode. Read access for others is no problem:
// 0644 passes, while 0664 has the group's write bit and fails.
std::string OwnershipProblem(const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
               std::to_string(::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by group or others (mode " + Octal(st.st_mode) + ")";
    return std::string();
}

// The caller owns the descriptor returned. `mode` counts only when O_CREAT makes the file; even
// then -1 is possible, when the directory is missing, which is why the writers test for it.
int OpenOwn(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ELOOP)
            throw Untrusted("the file", path, "is a symbolic link");
        throw IoFailure("cannot open " + Shown(path));
    }
    // The descriptor is examined, not the path, so the file that was checked is the one used even
    // if the name is replaced meanwhile.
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

// `text` is left as it was when the file does not exist; after a failed read it may hold the part
// read so far.
bool ReadOwnFile(const std::string& path, std::string& text) {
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
            // Built before the close, which could overwrite errno.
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

// A missing directory counts as an empty one. The names include "." and ".." and come in no fixed
// order, so callers pick by name.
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

void WriteAtomically(const std::string& path, const std::string& text, bool durable, bool syncDir) {
    static std::atomic<unsigned> counter{0};
    // In the same directory as `path`, because a rename cannot cross file systems. The process id
    // keeps processes apart and the counter threads, as in ".tmp.4711.0" and ".tmp.4711.1"; O_EXCL
    // refuses a name left over from an earlier process.
    const std::string tmp = Dir(path) + "/" + kTempPrefix + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw IoFailure("cannot write " + Shown(tmp));
    try {
        WriteAll(fd, text, tmp);
    } catch (const Failure&) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
        Failure f = IoFailure("cannot write " + Shown(tmp));
        ::unlink(tmp.c_str());
        throw f;
    }
    // Readers see either the old file or the new one, whole. Whoever has the old one open keeps
    // reading the old content.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Failure f = IoFailure("cannot replace " + Shown(path));
        ::unlink(tmp.c_str());
        throw f;
    }
    // If this throws, the new content is already in place under `path`; only its survival of a
    // power loss is in doubt.
    if (durable && syncDir)
        SyncDir(Dir(path));
}

// A read-only descriptor will do: fsync flushes the file's data whichever descriptor wrote it.
bool SyncFile(const std::string& path) {
    int fd = OpenOwn(path, O_RDONLY);
    if (fd < 0)
        return false;
    if (::fsync(fd) != 0) {
        Failure f = IoFailure("cannot write " + Shown(path) + " to the disk");
        ::close(fd);
        throw f;
    }
    ::close(fd);
    return true;
}

// A rename changes the directory, not the file, so it needs an fsync of the directory to last.
void SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw IoFailure("cannot open " + Shown(dir));
    if (::fsync(fd) != 0) {
        Failure f = IoFailure("cannot write " + Shown(dir) + " to the disk");
        ::close(fd);
        throw f;
    }
    ::close(fd);
}

void RewriteWhole(const std::string& path, std::string text) {
    static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    int fd = OpenOwn(path, O_WRONLY | O_CREAT);
    if (fd < 0)
        throw IoFailure("cannot create " + Shown(path));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Failure f = IoFailure("cannot examine " + Shown(path));
        ::close(fd);
        throw f;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // With 300 bytes in the file and a text of 200, 100 line breaks are added and 300 bytes
    // written. The reader has to ignore such padding, as ParseRecord does.
    if (text.size() < size)
        text.append(size - text.size(), '\n');
    // Tested after padding, so a short text also goes through WriteAtomically when the old file is
    // larger than a page.
    if (text.size() > kPage) {
        ::close(fd);
        // Drops the padding, which a new file does not need, but keeps one final line break: in
        // "abc\n\n\n" the last other character is at 2, so 4 bytes stay, "abc\n". Not durable: a
        // later SyncFile can see to that.
        WriteAtomically(path, text.substr(0, text.find_last_not_of('\n') + 2), false);
        return;
    }
    // One write: all of it or, if it fails, none of it (the file's blocks
    // are reserved before any byte is copied).
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) {
        Failure f = IoFailure("cannot write " + Shown(path));
        ::close(fd);
        if (size == 0)
            ::unlink(path.c_str());  // made just now: no version of it to keep
        throw f;
    }
    ::close(fd);
}

// An empty body gets no header and leaves an empty file, which ReadInPlace reports as Absent.
// Nothing is synced.
void WriteInPlace(const std::string& path, const std::string& body) {
    int fd = OpenOwn(path, O_WRONLY | O_CREAT);
    if (fd < 0)
        throw IoFailure("cannot create " + Shown(path));
    const std::string text = body.empty() ? std::string() : InPlaceHeader(body) + body;
    try {
        WriteAll(fd, text, path);
    } catch (const Failure&) {
        ::close(fd);
        throw;
    }
    // An old tail left by a kill between these two steps fails the length.
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        Failure f = IoFailure("cannot write " + Shown(path));
        ::close(fd);
        throw f;
    }
    ::close(fd);
}

// `body` is filled only for Whole; in the other cases, and when reading throws, it is empty.
InPlace ReadInPlace(const std::string& path, std::string& body) {
    std::string text;
    body.clear();
    if (!ReadOwnFile(path, text))
        return InPlace::Absent;
    if (text.empty())
        return InPlace::Absent;
    const size_t eol = text.find('\n');
    if (eol == std::string::npos)
        return InPlace::Damaged;
    body = text.substr(eol + 1);
    // One comparison checks magic, length and checksum together. If 3 old bytes follow a body of
    // 5, the header built here says 8 where the file says 5: Damaged.
    if (text.substr(0, eol + 1) != InPlaceHeader(body)) {
        body.clear();
        return InPlace::Damaged;
    }
    return InPlace::Whole;
}

}  // namespace scsitarget
}  // namespace ksso
