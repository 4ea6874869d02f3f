/*
 * Judges whether a path can back a LUN, by its text first and by stat last, and reduces a path to
 * a string naming its data. Since stat follows symbolic links, a link to a disk is treated as the
 * disk itself.
 */
#include "scsitarget/core/BackingStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

std::string BackingPathProblem(const std::string& path) {
    if (path.empty())
        return "the backing path is empty";
    if (path[0] != '/')
        return "the backing path " + Shown(path) + " is not absolute";
    if (path.find(',') != std::string::npos)
        return "the backing path " + Shown(path) + " holds a comma, where tgt would cut it";
    if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos)
        return "the backing path " + Shown(path) + " holds a line break";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "the backing path " + Shown(path) + " cannot be used: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return "the backing path " + Shown(path) + " is neither a regular file nor a block device";
    return std::string();
}

// Compares text without touching the disk: /a/./b equals /a//b, but a link and its destination
// differ here, though BackingIdentity gives both the same string.
bool SamePath(const std::string& a, const std::string& b) {
    return a == b || std::filesystem::path(a).lexically_normal() ==
                         std::filesystem::path(b).lexically_normal();
}

std::string BackingIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "path:" + path;
    // st_rdev names the device a node stands for, so two nodes of one disk match although their
    // inodes differ.
    if (S_ISBLK(st.st_mode))
        return "blk:" + std::to_string(static_cast<unsigned long long>(st.st_rdev));
    return "ino:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace scsitarget
}  // namespace ksso
