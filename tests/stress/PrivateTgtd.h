// A tgtd of the test's own on loopback: a free iSCSI port on 127.0.0.1 and a
// control port no other tgtd uses (tools/launch/LoopbackTgtd.h starts it). It
// can be killed and started again on the same ports, as an administrator would
// restart it. It dies with the test process, and is stopped by its process id
// only (it ignores SIGTERM).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ksso {
namespace launch {
class LoopbackTgtd;
}
}  // namespace ksso

namespace stress {

class PrivateTgtd {
public:
    explicit PrivateTgtd(std::string logFile);
    ~PrivateTgtd();
    PrivateTgtd(const PrivateTgtd&) = delete;
    PrivateTgtd& operator=(const PrivateTgtd&) = delete;

    // Picks the ports, starts tgtd and returns once it answers for its portal.
    bool start(std::string& error);
    // Starts again on the ports of the first start.
    bool restart(std::string& error);
    // SIGKILL, then reaped. Idempotent.
    void kill();

    // tgtadm with the control port and the iSCSI driver, then args; its output.
    bool tgtadm(const std::vector<std::string>& args, std::string& out) const;

    pid_t pid() const;
    int port() const;
    int controlPort() const;
    std::string portal() const;

    static bool Available();  // tgtd and tgtadm are installed
    static const char* Tgtadm() { return "/usr/sbin/tgtadm"; }

private:
    std::string logFile_;
    std::unique_ptr<ksso::launch::LoopbackTgtd> tgtd_;
};

}  // namespace stress
