// Whether iscsid answers: discovery, login and logout go through it, and a
// stopped iscsid otherwise shows only at the first map ("can not connect to
// iSCSI daemon").
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Checks.h"

namespace ksso {
namespace harness {

CheckLine CheckIscsid(const std::string& abstractName) {
    const std::string shown = "@" + abstractName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (abstractName.empty() || abstractName.size() + 1 > sizeof(address.sun_path))
        return {Side::MountHost, Verdict::Problem,
                "iscsid's control socket name " + shown + " is not a usable socket name"};
    // An abstract name: a NUL first, then the name, no terminator.
    std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    // Non-blocking: a hung iscsid whose queue is full answers EAGAIN at once
    // instead of holding the check.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {Side::MountHost, Verdict::Problem,
                std::string("could not make a socket to ask iscsid: ") + std::strerror(errno)};
    // Connecting asks nothing of iscsid (a socket-activated one is started by
    // it, as the first discovery would); the socket is closed at once.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = errno;
    ::close(fd);
    if (connected == 0)
        return {Side::MountHost, Verdict::Ok, "iscsid answers on " + shown};
    if (error == EAGAIN)
        return {Side::MountHost, Verdict::Problem,
                "iscsid listens on " + shown +
                    " but takes no connection (its queue is full: is it hung?), so discovery, "
                    "login and logout wait and fail: restart it (systemctl restart iscsid)"};
    return {Side::MountHost, Verdict::Problem,
            "iscsid does not answer on its control socket " + shown + " (" + std::strerror(error) +
                "), so every discovery, login and logout fails (iscsiadm: \"can not connect to "
                "iSCSI daemon\"): start it (systemctl enable --now iscsid.socket, or "
                "systemctl start iscsid)"};
}

}  // namespace harness
}  // namespace ksso
