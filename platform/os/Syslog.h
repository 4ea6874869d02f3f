// The one call through which the platform log reaches syslog(3), and a seam
// for tests to stand in for it.
//
// The plug-in lives in a host process that may use syslog itself, and libc
// keeps one ident, option set and connection per process: openlog would
// relabel the host's own later messages and closelog would end its
// connection. So neither is ever called; each message goes through syslog(3)
// with its facility given (LOG_MAKEPRI(LOG_DAEMON, severity)) and names us in
// its text ("ksso[PID]: ..."), whatever ident the host has set.
#pragma once

namespace ksso {
namespace os {

using SyslogCall = void (*)(int priority, const char* message);

// Sends one message through the current call: libc's syslog(3) unless a
// test replaced it.
void SendToSyslog(int priority, const char* message);

// Tests: makes `call` the current call and answers the previous one;
// nullptr brings back libc's.
SyslogCall ReplaceSyslogCall(SyslogCall call);

}  // namespace os
}  // namespace ksso
