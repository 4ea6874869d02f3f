/*
 * Checks who controls a state directory and the directories above it, creates missing ones, and
 * tests file names. The checks return nothing when satisfied and throw otherwise. MakeDirs accepts
 * whatever already exists, so the checks belong after it, in the order RecordStore::lock uses.
 */
#include "scsitarget/core/StoreLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/StateFiles.h"

namespace ksso {
namespace scsitarget {
namespace store {

void RequireOwnDir(const std::string& path) {
    struct stat st;
    // lstat, so that a symbolic link is seen as itself and not as the directory it points to.
    if (::lstat(path.c_str(), &st) != 0)
        throw IoFailure("cannot examine the state directory " + Shown(path));
    if (S_ISLNK(st.st_mode))
        throw Untrusted("the state directory", path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        throw Untrusted("the state directory", path, "is not a directory");
    if (std::string problem = OwnershipProblem(st); !problem.empty())
        throw Untrusted("the state directory", path, problem);
}

void RequireSafeAncestors(const std::string& path) {
    // Walks upwards: for "/a/b/c" it looks at "/a/b", then "/a", and stops at the leading slash.
    // `path` itself is left to RequireOwnDir.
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
        // In a sticky directory only the owner of an entry, the directory's owner or root can
        // rename or remove it, so mode 01777 passes where 0777 is refused.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            throw Untrusted("the directory", up,
                            "above the state directory is writable by group or others (mode " +
                                Octal(st.st_mode) + ") without the sticky bit");
    }
}

void MakeDirs(const std::string& path, mode_t lastMode) {
    // The search starts at 1 to skip the leading slash: "/a/b" makes "/a" with 0755, then "/a/b"
    // with `lastMode`. Directories that exist keep their mode.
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
    // The length test comes first, since the subtraction would wrap around for a shorter `s`.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool StartsWith(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

// Besides the form, this rules out slashes and dots, so a token that passes can be used as a file
// name without leaving its directory.
bool TokenText(const std::string& token) {
    if (token.size() != 32)
        return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace store
}  // namespace scsitarget
}  // namespace ksso
