/*
 * Turns each configfs operation into a few system calls and the errno of a failed one into a
 * Failure. Paths arrive relative to the root and are joined to it by full() just before each call.
 * Queries such as exists() or subdirs() answer false or empty when they fail, while read() and the
 * changing operations throw. Making or removing something accepts an end state that already holds,
 * so an interrupted sequence of them can be run again.
 */
#include "scsitarget/lio/ConfigFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

// Only a missing path and a busy one get codes of their own; EACCES or EINVAL, for instance, ends
// as kIoError, and the message text tells them apart.
int CodeOf(int error) {
    switch (error) {
        case ENOENT:
            return kNotFound;
        case EBUSY:
            return kBusy;
        default:
            return kIoError;
    }
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error,
                       const std::string& hint) {
    throw Failure(CodeOf(error),
                  what + " " + Shown(path) + " failed: " + std::strerror(error) + "; " + hint);
}

const char* kKernelHint =
    "the kernel's target refused it (its log, dmesg, says why); check that the target modules "
    "are loaded and that nothing else changed the target's configuration at the same time";

// A directory that cannot be opened gives an empty list, the same as one without matching entries.
std::vector<std::string> Entries(const std::string& dir, bool wantLinks) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // lstat, because stat would follow a link and report the directory behind it, so links
        // would be listed as subdirectories. An entry that vanished since readdir is skipped.
        if (::lstat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        if (wantLinks ? S_ISLNK(st.st_mode) : S_ISDIR(st.st_mode))
            names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order. Sorting is by text, so "lun_10" comes before "lun_2".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Looks at the entry itself, so a link whose target is gone still exists.
bool ConfigFs::exists(const std::string& path) const {
    struct stat st;
    return ::lstat(full(path).c_str(), &st) == 0;
}

bool ConfigFs::isDir(const std::string& path) const {
    struct stat st;
    return ::lstat(full(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ConfigFs::subdirs(const std::string& path) const {
    return Entries(full(path), false);
}

std::vector<std::string> ConfigFs::links(const std::string& path) const {
    return Entries(full(path), true);
}

std::string ConfigFs::linkTarget(const std::string& path) const {
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink(full(path).c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    namespace fs = std::filesystem;
    fs::path to(std::string(buf, static_cast<size_t>(n)));
    // The kernel answers a path relative to the link's directory.
    if (to.is_relative())
        to = fs::path(full(path)).parent_path() / to;
    // Folds ".." as text, without touching the disk: under root "/cfg", a link at "a/b/l" reading
    // "../../c/d" becomes "/cfg/a/b/../../c/d", then "/cfg/c/d", and is returned as "c/d".
    const std::string resolved = to.lexically_normal().string();
    // The closing slash keeps a sibling such as "/cfg2/x" from passing as inside "/cfg"; a target
    // outside the root is returned whole.
    const std::string prefix = fs::path(root_).lexically_normal().string() + "/";
    if (resolved.compare(0, prefix.size(), prefix) != 0)
        return resolved;
    return resolved.substr(prefix.size());
}

std::string ConfigFs::read(const std::string& path) const {
    const int fd = ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("reading", full(path), errno, kKernelHint);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close() may change errno.
            const int error = errno;
            ::close(fd);
            Fail("reading", full(path), error, kKernelHint);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Attributes usually end in a newline, so "1\n" compares equal to "1"; line breaks inside the
    // text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

void ConfigFs::write(const std::string& path, const std::string& value) {
    put(path, value, "writing " + Shown(value) + " to");
}

void ConfigFs::writeSecret(const std::string& path, const std::string& value) {
    put(path, value, "writing a secret (not shown) to");
}

// The value itself is never put into a message here; only `what` is, so the caller decides whether
// it is shown.
void ConfigFs::put(const std::string& path, const std::string& value, const std::string& what) {
    const int fd = ::open(full(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(what, full(path), errno, kKernelHint);
    // configfs takes an attribute in one write; a short one is an error.
    ssize_t n;
    do {
        n = ::write(fd, value.data(), value.size());
    } while (n < 0 && errno == EINTR);
    // A short write sets no errno, so 3 of 5 bytes taken is reported as EIO.
    const int error = n < 0 ? errno : (static_cast<size_t>(n) != value.size() ? EIO : 0);
    ::close(fd);
    if (error != 0)
        Fail(what, full(path), error, kKernelHint);
}

void ConfigFs::makeDir(const std::string& path) {
    if (::mkdir(full(path).c_str(), 0755) == 0)
        return;
    const int error = errno;
    // EEXIST also comes for a file or a link of that name, hence the check that it is a directory.
    if (error == EEXIST && isDir(path))
        return;
    Fail("creating the directory", full(path), error, kKernelHint);
}

void ConfigFs::removeDir(const std::string& path) {
    if (::rmdir(full(path).c_str()) == 0 || errno == ENOENT)
        return;
    Fail("removing the directory", full(path), errno,
         "something still uses it (a link into it, or entries made by another tool); remove "
         "those first");
}

void ConfigFs::link(const std::string& to, const std::string& path) {
    // Absolute: the kernel resolves a relative link target from the
    // caller's working directory, not from the link's.
    if (::symlink(full(to).c_str(), full(path).c_str()) == 0)
        return;
    // Kept because linkTarget() makes a system call of its own, which may overwrite errno.
    const int error = errno;
    // An existing link is accepted only if it leads to the same place. The comparison is of text,
    // so `to` must be written as linkTarget() answers: relative to the root, without "." or "..".
    if (error == EEXIST && linkTarget(path) == to)
        return;
    Fail("linking " + Shown(full(to)) + " at", full(path), error, kKernelHint);
}

void ConfigFs::unlink(const std::string& path) {
    if (::unlink(full(path).c_str()) == 0 || errno == ENOENT)
        return;
    Fail("removing the link", full(path), errno, kKernelHint);
}

}  // namespace scsitarget
}  // namespace ksso
