// tgtd's control port is no network port: it names the socket tgtadm talks to,
// /var/run/tgtd/socket.<port>, and its lock file, socket.<port>.lock, which
// tgtd holds (a POSIX lock) while it runs. tgtd leaves both behind when it is
// killed; they are ours to remove, but only when the tgtd we started made them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

namespace ksso {
namespace launch {

constexpr int kLowestControlPort = 1;  // 0 is the system tgtd's
constexpr int kHighestControlPort = 32767;

inline std::string ControlSocketPath(int controlPort) {
    return "/var/run/tgtd/socket." + std::to_string(controlPort);
}

inline std::string ControlLockPath(int controlPort) {
    return ControlSocketPath(controlPort) + ".lock";
}

// No tgtd runs on it now or left its files: a port nobody else uses.
inline bool ControlPortUnused(int controlPort) {
    return ::access(ControlSocketPath(controlPort).c_str(), F_OK) != 0 &&
           ::access(ControlLockPath(controlPort).c_str(), F_OK) != 0;
}

// A control port in tgt's range that no tgtd uses; 0 when a hundred draws
// found none.
inline int FreeControlPort(std::mt19937& random) {
    std::uniform_int_distribution<int> ports(kLowestControlPort, kHighestControlPort);
    for (int draw = 0; draw < 100; ++draw) {
        const int port = ports(random);
        if (ControlPortUnused(port))
            return port;
    }
    return 0;
}

// The PID of the process that holds the control port's lock, 0 when nobody
// does (or there is no lock file).
inline pid_t ControlLockHolder(int controlPort) {
    const int fd = ::open(ControlLockPath(controlPort).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;  // the whole file
    const bool asked = ::fcntl(fd, F_GETLK, &query) == 0;
    ::close(fd);
    return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
}

inline void RemoveControlFiles(int controlPort) {
    ::unlink(ControlSocketPath(controlPort).c_str());
    ::unlink(ControlLockPath(controlPort).c_str());
}

}  // namespace launch
}  // namespace ksso
