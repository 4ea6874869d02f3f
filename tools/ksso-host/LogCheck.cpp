// Where the platform log goes: a log that reaches nothing loses the reasons
// of every failure without a word (syslog(3) drops lines it cannot deliver).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Checks.h"
#include "os/Fd.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace harness {
namespace {

// Whether syslog(3) could hand a line to `socketPath`: it connects a datagram
// socket there, else a stream one, as libc does. Empty when it can.
std::string SyslogProblem(const std::string& socketPath) {
    struct stat st {};
    if (::stat(socketPath.c_str(), &st) != 0)
        return socketPath + " " +
               (errno == ENOENT ? std::string("does not exist") : std::strerror(errno));
    if (!S_ISSOCK(st.st_mode))
        return socketPath + " is not a socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return socketPath + " is too long a socket path";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int error = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const os::Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return std::string("no socket can be made: ") + std::strerror(errno);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return std::string();
        error = errno;
    }
    return "nothing listens on " + socketPath + " (" + std::strerror(error) + ")";
}

// Whether the log file can be opened as the platform log opens it (append,
// no symbolic link, a regular file or one it may create), without creating it.
std::string LogFileProblem(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return "it is a symbolic link";
        if (!S_ISREG(st.st_mode))
            return "it is not a regular file";
        if (::access(file.c_str(), W_OK) != 0)
            return std::strerror(errno);
        return std::string();
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    const std::string dir = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "it does not exist and " + dir + " does not let it be created (" +
               std::strerror(errno) + ")";
    return std::string();
}

}  // namespace

CheckLine CheckPlatformLog(const os::LogSettings& log, const std::string& syslogSocket) {
    const std::string fixSyslog =
        "start the system logger (systemctl start systemd-journald, or rsyslog), or set "
        "registry.ini [Log] sLogFile to a file the plug-in may write";
    std::string fileProblem;
    if (!log.file.empty()) {
        fileProblem = LogFileProblem(log.file);
        if (fileProblem.empty())
            return {Side::Both, Verdict::Ok,
                    "the platform log goes to " + scsitarget::Shown(log.file) +
                        " (registry.ini [Log] sLogFile)"};
    }
    const std::string syslogProblem = SyslogProblem(syslogSocket);
    if (fileProblem.empty() && syslogProblem.empty())
        return {Side::Both, Verdict::Ok,
                "the platform log goes to syslog (facility daemon) through " + syslogSocket};
    if (fileProblem.empty())
        return {Side::Both, Verdict::Problem,
                "the platform log goes to syslog, but " + syslogProblem +
                    ": syslog drops every line without a word, and with them the reasons of "
                    "every failure; " +
                    fixSyslog};
    const std::string cannot = "registry.ini [Log] sLogFile " + scsitarget::Shown(log.file) +
                               " cannot be written (" + fileProblem + ")";
    if (syslogProblem.empty())
        return {Side::Both, Verdict::Warning,
                cannot +
                    ", so the platform log goes to syslog instead (and says so there); "
                    "make the file writable by the plug-in's user, or leave sLogFile out"};
    return {Side::Both, Verdict::Problem,
            cannot + ", and syslog, where the log goes instead, reaches nothing: " + syslogProblem +
                "; every line is lost. Make the file writable by the plug-in's user, or " +
                fixSyslog.substr(0, fixSyslog.find(", or set"))};
}

}  // namespace harness
}  // namespace ksso
