/*
 * Reads a whole file into a string and replaces a file in one step, reporting failures as text
 * built from errno. The replacement keeps a fixed order: resolve the link, fill a temporary file
 * in the same directory, set its mode, flush, close, rename, then flush the directory. Up to the
 * rename the old file is intact; after it nothing is reported as a failure.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ksso {
namespace harness {

namespace {

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// "a.json" gives ".", "/a.json" gives "/", and "/var/x/a.json" gives "/var/x".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text, so each pass goes on from the count already written.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Errno("cannot open");
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = "is a directory";
        return false;
    }
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = Errno("cannot read");
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // Swapped in only after a complete read, so a failure leaves the caller's text as it was.
    text.swap(out);
    return true;
}

bool WriteFileAtomically(const std::string& given, const std::string& text, std::string& error) {
    // Through a symbolic link, replace the file it names, not the link.
    std::string path = given;
    if (char* real = ::realpath(given.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    std::string dir = DirectoryOf(path);
    // Kept beside the target because rename cannot cross file systems.
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = Errno(("cannot create a temporary file in " + dir).c_str());
        return false;
    }
    std::string tmp(name.data());
    // The message is built before the call, so close and unlink here cannot overwrite the errno it
    // describes.
    auto fail = [&](const std::string& why) {
        error = why;
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    };
    // mkstemp makes the file 0600; a replaced file keeps its own mode.
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (::fchmod(fd, mode) != 0)
        return fail(Errno("cannot set the temporary file's mode"));
    if (!WriteAll(fd, text))
        return fail(Errno("cannot write the temporary file"));
    if (::fsync(fd) != 0)
        return fail(Errno("cannot flush the temporary file"));
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        error = Errno("cannot close the temporary file");
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = Errno("cannot replace the file");
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself lives in the directory; flush it too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so a failure here does not turn the result
    // into false.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace harness
}  // namespace ksso
