/*
 * Routes each message through an atomic function pointer that can be swapped while other threads
 * send.
 */
#include "os/Syslog.h"

#include <syslog.h>

#include <atomic>

namespace ksso {
namespace os {
namespace {

// The fixed format keeps a % in the message literal.
void LibcSyslog(int priority, const char* message) {
    ::syslog(priority, "%s", message);
}

std::atomic<SyslogCall> current{LibcSyslog};

}  // namespace

void SendToSyslog(int priority, const char* message) {
    current.load()(priority, message);
}

SyslogCall ReplaceSyslogCall(SyslogCall call) {
    return current.exchange(call != nullptr ? call : LibcSyslog);
}

}  // namespace os
}  // namespace ksso
