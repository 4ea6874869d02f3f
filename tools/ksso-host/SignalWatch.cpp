/*
 * Keeps the caught signal and the child's pid in atomics, which the handler shares with normal
 * code.
 */
#include "SignalWatch.h"

#include <signal.h>

#include <atomic>

namespace ksso {
namespace harness {

namespace {

std::atomic<int> g_signal{0};
std::atomic<pid_t> g_child{0};

extern "C" void OnSignal(int sig) {
    g_signal = sig;
    pid_t child = g_child;
    // kill with pid 0 would signal the whole process group, so 0 has to mean no child.
    if (child > 0)
        ::kill(child, sig);
}

}  // namespace

void WatchSignals() {
    // Cleared before the handlers go in, so that a signal arriving during the setup is kept.
    g_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

void UnwatchSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

int CaughtSignal() {
    return g_signal;
}

void ForwardSignalsTo(pid_t child) {
    g_child = child;
}

}  // namespace harness
}  // namespace ksso
