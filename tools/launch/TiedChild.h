// Starting a program that must not outlive us: in a process group of its own
// (stopped as a whole, and out of the terminal's reach, so that a Ctrl-C is
// ours to handle), with stdin from /dev/null, stdout and stderr on a file
// descriptor of the caller's, and killed by the kernel should we die without
// stopping it.
//
// The kernel's parent-death signal follows the thread that started the child:
// start it from a thread that lives as long as the child is needed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace ksso {
namespace launch {

// argv[0] is a path. Answers the child's PID, or -1 with `error` set.
inline pid_t StartTied(const std::vector<std::string>& argv, int outputFd, std::string& error) {
    if (argv.empty()) {
        error = "nothing to start: the argument vector is empty";
        return -1;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "cannot start " + argv[0] + ": fork failed: " + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);  // we died before the line above took effect
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            ::signal(sig, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outputFd, 1) < 0 || ::dup2(outputFd, 2) < 0)
            ::_exit(127);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // here too, so that a kill of the group right after this finds it
    return pid;
}

}  // namespace launch
}  // namespace ksso
