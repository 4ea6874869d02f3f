// A tgtd of the test's own on loopback: a free iSCSI port on 127.0.0.1 and a
// control port no other tgtd uses. It can be killed and started again on the
// same ports, as an administrator would restart it. It dies with the test
// process, and is stopped by its process id only (it ignores SIGTERM).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace stress {

class PrivateTgtd {
public:
    explicit PrivateTgtd(std::string logFile) : logFile_(std::move(logFile)) {}
    ~PrivateTgtd() { kill(); }
    PrivateTgtd(const PrivateTgtd&) = delete;
    PrivateTgtd& operator=(const PrivateTgtd&) = delete;

    // Picks the ports, starts tgtd and returns once it answers tgtadm.
    bool start(std::string& error);
    // Starts again on the ports of the first start.
    bool restart(std::string& error);
    // SIGKILL, then reaped. Idempotent.
    void kill();

    // tgtadm with the control port and the iSCSI driver, then args; its output.
    bool tgtadm(const std::vector<std::string>& args, std::string& out) const;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }

    static bool Available();  // tgtd and tgtadm are installed
    static const char* Tgtadm() { return "/usr/sbin/tgtadm"; }

private:
    bool launch(std::string& error);

    std::string logFile_;
    pid_t pid_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
};

}  // namespace stress
