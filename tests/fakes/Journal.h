// One ordered record of every call the fakes saw, across all of them, so that
// a test can assert the order of steps between the host, the service and the
// initiator.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace fakes {

std::vector<std::string>& Journal();
void Record(const std::string& entry);

// Held by every call into a fake, so a test may drive the plug-in from several
// threads. Recursive: a fake calls into others (and into the journal) while
// holding it.
std::recursive_mutex& CallMutex();

// Takes CallMutex for one call path. Under ThreadSanitizer the fakes' own
// work is hidden from the race detector: the mutex keeps the fakes' state
// consistent, but if the detector saw it, every fake call would order the
// threads against each other and hide races in the plug-in's code between
// those calls.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};

}  // namespace fakes
