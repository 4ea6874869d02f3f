/*
 * Reads small attribute files whole and tells a missing file from one that was refused.
 * ReadSysfsFile opens the file, checks its kind on the open descriptor and reads until the end or
 * the cap; ReadSysfsLine reduces that result to its first line.
 */
#include "initiator/SysfsFile.h"
#include "os/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ksso {
namespace initiator {
namespace {

using os::Fd;

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

SysfsRead Refused(const std::filesystem::path& file, const std::string& why) {
    SysfsRead r;
    r.status = SysfsRead::Status::Refused;
    r.problem = file.string() + " " + why + "; not read";
    return r;
}

}  // namespace

SysfsRead ReadSysfsFile(const std::filesystem::path& file, size_t cap) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int error = errno;
        // ENOTDIR means that a parent is no directory, so the file does not exist either. A
        // default SysfsRead stands for missing.
        if (error == ENOENT || error == ENOTDIR)
            return SysfsRead{};
        // This comes from O_NOFOLLOW, which covers only the last path component. Links among the
        // parent directories, such as the entries under /sys/class, are still followed.
        if (error == ELOOP)
            return Refused(file, "is a symbolic link, not a regular file");
        return Refused(file, std::string("cannot be opened (") + std::strerror(error) + ")");
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return Refused(file, std::string("cannot be examined (") + std::strerror(errno) + ")");
    // Tested on the descriptor and not on the path, so the file examined is the one that is read.
    if (!S_ISREG(st.st_mode))
        return Refused(file, std::string("is ") + KindOf(st.st_mode) + ", not a regular file");

    SysfsRead r;
    r.data.resize(cap);
    size_t got = 0;
    // One read may return less than asked for, so reading goes on until it returns 0 or the buffer
    // is full.
    while (got < cap) {
        const ssize_t n = ::read(fd.get(), &r.data[got], cap - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Refused(file, std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // A full buffer does not tell whether more follows, so a file of exactly cap bytes is refused
    // too: with a cap of 4096 the longest accepted has 4095.
    if (got >= cap)
        return Refused(file, "holds " + std::to_string(cap) +
                                 " bytes or more, more than any "
                                 "attribute");
    r.data.resize(got);
    r.status = SysfsRead::Status::Ok;
    return r;
}

std::string ReadSysfsLine(const std::filesystem::path& file, std::string* problem) {
    SysfsRead r = ReadSysfsFile(file);
    // *problem is written only on a refusal and never cleared, so a caller that reuses the string
    // must empty it first.
    if (r.status == SysfsRead::Status::Refused && problem != nullptr)
        *problem = r.problem;
    if (r.status != SysfsRead::Status::Ok)
        return "";
    std::string text = r.data.substr(0, r.data.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

}  // namespace initiator
}  // namespace ksso
