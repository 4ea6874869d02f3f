/*
 * Looks for reasons why the plug-in would refuse its state directory or fail to write in it, and
 * words each as a message with a remedy. LookAtStateDir checks ownership, type and mode, from the
 * top directory down to the entries the backend keeps inside, and stops at the first problem.
 * StateDirWriteProblem separately asks whether the file system can take new records. An empty text
 * means no problem was found; both only examine and create nothing, so a directory that does not
 * exist yet is judged by its nearest existing parent.
 */
#include "StateDirCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace harness {
namespace {

std::string Quoted(const std::string& path) {
    return scsitarget::Shown(path);
}

std::string Octal(mode_t mode) {
    // The mask leaves four octal digits at most, so the text and its terminator fit: a sticky
    // directory open to all shows as "1777".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Untrusted(const std::string& what, const std::string& path, const std::string& why) {
    const std::string uid = std::to_string(::geteuid());
    return what + " " + Quoted(path) + " " + why +
           ": whoever can write there could have any file exported, so the plug-in refuses "
           "every storage-host request; make it the effective user's and private (chown " +
           uid + " and chmod go-w), or remove it";
}

// An entry the backend keeps records in: ours and private.
std::string OwnEntryProblem(const std::string& what, const std::string& path, bool directory,
                            bool& exists) {
    // lstat looks at the entry itself; stat would follow a symbolic link and report on its target
    // instead.
    struct stat st {};
    exists = false;
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing entry is no problem, as it can still be made; the caller learns of it from
        // `exists`.
        if (errno == ENOENT)
            return std::string();
        return "cannot examine " + what + " " + Quoted(path) + ": " + std::strerror(errno) +
               "; check its permissions";
    }
    exists = true;
    // Tested before the type, since a link would otherwise be reported as "not a directory".
    if (S_ISLNK(st.st_mode))
        return Untrusted(what, path, "is a symbolic link");
    if (directory && !S_ISDIR(st.st_mode))
        return Untrusted(what, path, "is not a directory");
    if (!directory && !S_ISREG(st.st_mode))
        return Untrusted(what, path, "is not a regular file");
    // Stricter than for the directories above: a root-owned entry is refused too, unless the
    // effective user is root.
    if (st.st_uid != ::geteuid())
        return Untrusted(what, path,
                         "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                             std::to_string(::geteuid()));
    // Only write bits matter: 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Untrusted(what, path,
                         "is writable by group or others (mode " + Octal(st.st_mode) + ")");
    return std::string();
}

// The directories above: nobody else may swap what lies below them. Sets
// `nearest` to the deepest one that exists.
std::string AncestorProblem(const std::string& stateDir, std::string& nearest) {
    nearest = "/";
    // The search starts after the leading slash and cuts before each later one: "/var/lib/ksso"
    // gives "/var" and "/var/lib". The last component is left to OwnEntryProblem.
    for (size_t slash = stateDir.find('/', 1); slash != std::string::npos;
         slash = stateDir.find('/', slash + 1)) {
        const std::string up = stateDir.substr(0, slash);
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0) {
            // Nothing can exist below a missing directory, so the walk ends here and `nearest`
            // keeps the last one that passed.
            if (errno == ENOENT)
                return std::string();
            return "cannot examine " + Quoted(up) + ": " + std::strerror(errno) +
                   "; check its permissions";
        }
        if (!S_ISDIR(st.st_mode))
            return Quoted(up) + ", above the state directory, is not a directory: set " +
                   "registry.ini [ScsiTarget] sStateDir to a path under directories";
        if (st.st_uid != 0 && st.st_uid != ::geteuid())
            return Untrusted(
                "the directory", up,
                "above the state directory is owned by uid " + std::to_string(st.st_uid));
        // With the sticky bit only an entry's owner, the directory's owner or root may rename or
        // remove it, so mode 1777 passes where 0777 does not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return Untrusted("the directory", up,
                             "above the state directory is writable by group or others (mode " +
                                 Octal(st.st_mode) + ") without the sticky bit");
        nearest = up;
    }
    return std::string();
}

}  // namespace

StateDirLook LookAtStateDir(const std::string& stateDir) {
    StateDirLook look;
    if (stateDir.empty() || stateDir[0] != '/') {
        look.problem = "the state directory " + Quoted(stateDir) +
                       " is not an absolute path: set registry.ini [ScsiTarget] sStateDir to one";
        return look;
    }
    std::string nearest;
    // The directory itself is examined only if everything above it passed.
    if ((look.problem = AncestorProblem(stateDir, nearest)).empty())
        look.problem = OwnEntryProblem("the state directory", stateDir, true, look.exists);
    if (!look.problem.empty())
        return look;
    if (!look.exists) {
        // Making an entry takes both write and search permission on the directory that will hold
        // it.
        if (::access(nearest.c_str(), W_OK | X_OK) != 0)
            look.problem =
                "the state directory " + Quoted(stateDir) +
                " does not exist, and the first request cannot create it: " + Quoted(nearest) +
                " is not writable by uid " + std::to_string(::geteuid()) + " (" +
                std::strerror(errno) +
                "); create it (mkdir -p -m 0700) or set registry.ini [ScsiTarget] "
                "sStateDir to a path the plug-in may create";
        return look;
    }
    const std::string tgt = stateDir + "/tgt";
    bool present = false;
    struct Entry {
        std::string what;
        std::string path;
        bool directory;
    };
    // The parent comes before its contents. Entries that are missing pass, so `present` is not
    // used afterwards.
    for (const Entry& e : {Entry{"the state directory", tgt, true},
                           Entry{"the state directory", tgt + "/conf", true},
                           Entry{"the state directory", tgt + "/holders", true},
                           Entry{"the lock file", tgt + "/lock", false}}) {
        look.problem = OwnEntryProblem(e.what, e.path, e.directory, present);
        if (!look.problem.empty())
            return look;
    }
    return look;
}

std::string StateDirWriteProblem(const std::string& stateDir) {
    std::string path = stateDir;
    struct statvfs fs {};
    // Climbs to the nearest existing directory, whose file system a new state directory would land
    // on: "/a/b" is followed by "/a", then "/". An error other than ENOENT, or one at "/" itself,
    // ends the search with a message.
    while (::statvfs(path.c_str(), &fs) != 0) {
        if (errno != ENOENT || path.size() <= 1)
            return "cannot examine the file system of the state directory " + Quoted(stateDir) +
                   ": " + std::strerror(errno);
        const size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    const std::string where =
        path == stateDir
            ? std::string("the state directory ") + Quoted(stateDir)
            : Quoted(path) + ", where the state directory " + Quoted(stateDir) + " is to be made,";
    const std::string elsewhere =
        "or set registry.ini [ScsiTarget] sStateDir to a directory on a writable file system";
    // Tested before free space, because a read-only file system may also show none free and
    // freeing some would not help.
    if ((fs.f_flag & ST_RDONLY) != 0)
        return where +
               " is on a read-only file system: every map and unmap fails (\"Read-only file "
               "system\") when it writes its records; remount that file system read-write (mount "
               "-o remount,rw), " +
               elsewhere;
    // Root may use the blocks kept back for it, and the plug-in often runs as root.
    const unsigned long long blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    // Some file systems have no fixed number of inodes and report a total of 0, so zero available
    // means full only when there is a total.
    const bool noInodes = fs.f_files != 0 && fs.f_favail == 0;
    // With f_bfree 500 and f_bavail 0, root passes and any other user is told there is no space.
    // If both have run out, the message names the inodes.
    if (blocks == 0 || noInodes)
        return where + " is on a file system with no " + (noInodes ? "inodes" : "space") +
               " left: every map and unmap fails when it writes its records; free some, " +
               elsewhere;
    return std::string();
}

}  // namespace harness
}  // namespace ksso
