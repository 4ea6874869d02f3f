/*
 * Opens the path once, checks the open descriptor for kind, owner and mode in that order, and only
 * then reads it to the end. A missing file is answered with nullopt; a file that fails a check or
 * a read leaves as a ConfigError whose message names the path. Nothing is read before the checks
 * have passed, so the content of a refused file is not loaded here.
 */
#include "config/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ConfigError.h"
#include "os/Fd.h"

namespace ksso {
namespace config {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

std::string Octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& path, const std::string& holds) {
    // O_NOFOLLOW: a link is refused, not followed to whatever it names;
    // O_NONBLOCK: a FIFO in its place cannot hang us. Every check is on the
    // open descriptor, so the file cannot be swapped between check and read.
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        // Copied at once, because building the messages below may allocate and change errno.
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP)
            throw ConfigError(path + " is a symbolic link, and a file that holds " + holds +
                              " is read only as a regular file of its own; put the file itself "
                              "there (owned by root, chmod 600)");
        throw ConfigError(path + " cannot be opened: " + std::strerror(error) +
                          "; make it a file readable by this user, or remove it");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ConfigError(path +
                          " is not a regular file; put a file there (chmod 600), or "
                          "remove it");
    const uid_t me = ::geteuid();
    if (st.st_uid != me)
        throw ConfigError(path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                          std::to_string(me) + " that reads it; it holds " + holds +
                          ", so nobody else may own it: chown " + std::to_string(me) + " " + path);
    // Keeps the permission bits with setuid, setgid and sticky. For example, 0640 & 077 is 040, so
    // that file is refused, while 0600 and 0400 pass.
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) != 0)
        throw ConfigError(path + " has mode " + Octal(mode) +
                          ", which lets group or others in; it "
                          "holds " +
                          holds + ": chmod 600 " + path +
                          ", and change what it holds, which others may have read");
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            // One read may return less than the buffer, so the total is tested after each append:
            // exactly 1048576 bytes still pass, and text overshoots by at most 8192 bytes before
            // the throw.
            if (text.size() > kMaxFileBytes)
                throw ConfigError(path + " is larger than " + std::to_string(kMaxFileBytes) +
                                  " bytes, far more than it could hold; is it the right file?");
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            // EINTR matches no branch, so the loop simply reads again.
            throw ConfigError(path + " cannot be read: " + std::strerror(errno));
        }
    }
}

}  // namespace config
}  // namespace ksso
