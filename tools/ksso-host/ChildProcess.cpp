/*
 * Forks, runs the steps in the child and maps how it ended to a ChildEnd. The child leaves through
 * _exit, so the parent's exit handlers and buffered output are not run or flushed twice.
 */
#include "ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <cerrno>
#include <cstring>

#include "Run.h"
#include "SignalWatch.h"

namespace ksso {
namespace harness {

ChildEnd RunInChildProcess(const std::function<int()>& steps, std::string& error) {
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        return ChildEnd::NotStarted;
    }
    if (child == 0) {
        UnwatchSignals();
        if (CaughtSignal() != 0)
            ::_exit(kExitHarnessError);
        ::_exit(steps());
    }
    ForwardSignalsTo(child);
    if (CaughtSignal() != 0)
        ::kill(child, CaughtSignal());  // arrived between the fork and the line above
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ForwardSignalsTo(0);
    // Checked before the status: a caught signal gives Interrupted even when the child answered 0.
    if (CaughtSignal() != 0)
        return ChildEnd::Interrupted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Succeeded : ChildEnd::Failed;
}

}  // namespace harness
}  // namespace ksso
