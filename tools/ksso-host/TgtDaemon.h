// A private tgtd on loopback, for the demo and the end-to-end tests: a free
// iSCSI port on 127.0.0.1 and a control port of its own, so that it meets no
// other tgtd on this machine, and stopped by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace ksso {
namespace harness {

struct TgtDaemonOptions {
    std::string tgtd = "tgtd";      // a path, or a name looked up in PATH and /usr/sbin
    std::string tgtadm = "tgtadm";  // the same
    std::string logFile = "/dev/null";
    std::chrono::milliseconds readyWait{10000};  // per attempt
    int attempts = 8;  // a port taken between our probe and tgtd's bind means another try
};

class TgtDaemon {
public:
    TgtDaemon() = default;
    ~TgtDaemon() { Stop(); }
    TgtDaemon(const TgtDaemon&) = delete;
    TgtDaemon& operator=(const TgtDaemon&) = delete;

    // Returns once tgtd answers tgtadm and accepts connections on its portal.
    bool Start(const TgtDaemonOptions& options, std::string& error);
    // tgtd ignores SIGTERM, so it gets SIGKILL; then it is reaped. Idempotent.
    void Stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    const std::string& tgtadm() const { return tgtadm_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::string tgtadm_;
};

// The program's path: as given when it holds a '/', else found in PATH,
// /usr/sbin or /sbin; empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace harness
}  // namespace ksso
