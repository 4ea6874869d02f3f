#include "os/PlatformLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/LogText.h"
#include "os/Syslog.h"

namespace ksso {
namespace os {
namespace {

int Severity(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return LOG_ERR;
        case LogLevel::Warning:
            return LOG_WARNING;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Debug:
            break;
    }
    return LOG_DEBUG;
}

// Logging must not be where a host's thread cancellation strikes: the
// writes below are cancellation points, and write() promises not to throw.
class NoCancellation {
public:
    NoCancellation() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancellation() { ::pthread_setcancelstate(old_, nullptr); }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// The descriptor of the log file, or -1 and why not. O_NONBLOCK keeps a
// FIFO of that name from holding us up; anything but a regular file is
// refused.
int OpenLogFile(const std::string& path, std::string& why) {
    if (path.empty() || path[0] != '/') {
        why = "it is not an absolute path";
        return -1;
    }
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : std::system_category().message(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "it is not a regular file";
        return -1;
    }
    return fd;
}

}  // namespace

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            break;
    }
    return "debug";
}

PlatformLog::PlatformLog(const LogSettings& settings, std::string source)
    : level_(settings.level), source_(std::move(source)) {
    if (settings.file.empty())
        return;
    std::string why;
    NoCancellation shield;
    fd_ = OpenLogFile(settings.file, why);
    if (fd_ < 0)
        send(LogLevel::Warning,
             "the log file " + OneLine(settings.file) +
                 " (registry.ini [Log] sLogFile) cannot be opened: " + why +
                 "; messages go to syslog instead. Fix sLogFile or the file's directory.");
}

PlatformLog::~PlatformLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

void PlatformLog::write(LogLevel level, const std::string& text) const noexcept {
    if (!wants(level))
        return;
    NoCancellation shield;
    try {
        if (fd_ >= 0)
            appendLine(level, text);
        else
            send(level, text);
    } catch (...) {
        // Out of memory, or a lock that failed: the line is dropped.
    }
}

void PlatformLog::send(LogLevel level, const std::string& text) const {
    const std::string message =
        "ksso[" + std::to_string(::getpid()) + "]: " + source_ + ": " + OneLine(text);
    SendToSyslog(LOG_MAKEPRI(LOG_DAEMON, Severity(level)), message.c_str());
}

// One write of a whole line: O_APPEND keeps lines of other processes whole,
// the lock those of other threads of this one when a write comes up short.
void PlatformLog::appendLine(LogLevel level, const std::string& text) const {
    const std::string line = UtcTimestamp(std::chrono::system_clock::now()) + " " +
                             LevelName(level) + " " + std::to_string(::getpid()) + " " + source_ +
                             ": " + OneLine(text) + "\n";
    std::lock_guard<std::mutex> hold(fileMutex_);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk or a broken file: dropped
        done += static_cast<size_t>(n);
    }
}

}  // namespace os
}  // namespace ksso
