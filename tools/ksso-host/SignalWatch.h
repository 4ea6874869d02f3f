// SIGINT, SIGTERM and SIGHUP while the demo runs: noted rather than fatal, so
// that the demo stops what it started before it exits, and passed on to the
// child process that runs some of its steps (ChildProcess.h).
#pragma once

#include <sys/types.h>

namespace ksso {
namespace harness {

// Forgets any signal caught before, and catches from now on.
void WatchSignals();
// The default actions again (also in a child process, before its steps run).
void UnwatchSignals();
// The signal caught since WatchSignals, or 0.
int CaughtSignal();
// A caught signal is also sent to this process; 0 for none.
void ForwardSignalsTo(pid_t child);

}  // namespace harness
}  // namespace ksso
