// The connection to tgtd's control socket under TgtdSocket: placement and
// peer checks, then sending and receiving within one deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "os/Fd.h"
#include "scsitarget/tgt/TgtdProtocol.h"
#include "scsitarget/tgt/TgtdSocket.h"

namespace ksso {
namespace scsitarget {
namespace tgtdconn {

using Clock = std::chrono::steady_clock;

TgtdResult Failed(int code, std::string words);
std::string ErrnoText(int error);
// Milliseconds left, rounded up, so that poll never wakes just short of the end.
int MsLeft(Clock::time_point deadline);
// "tgtd request ..." as the request would read on tgtadm's command line.
std::string Equivalent(const tgtproto::Request& r);

// Connects `fd` to tgtd's control path once the path and then the listener
// prove to be root's or ours; the socket is then left non-blocking.
bool Open(int fd, const std::string& path, Clock::time_point deadline, ucred& peer,
          TgtdResult& failure);
os::Fd NewSocket();

enum class Io { Done, Closed, TimedOut, Failed };

// MSG_NOSIGNAL: a tgtd that went away must not kill the host with SIGPIPE.
Io SendAll(int fd, const std::string& bytes, Clock::time_point deadline, int& error);
// Reads `size` bytes into `out`; `got` says how many came before a close.
Io ReceiveExactly(int fd, char* out, size_t size, Clock::time_point deadline, size_t& got,
                  int& error);
// What an exchange that stopped short means for the request.
TgtdResult Unfinished(Io io, const std::string& what, int limitMs, const std::string& closed,
                      int error);

}  // namespace tgtdconn
}  // namespace scsitarget
}  // namespace ksso
