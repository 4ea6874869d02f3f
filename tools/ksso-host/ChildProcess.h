// Runs some of the demo's steps in a child process and waits for it: whatever
// they do (the plug-in they load may hang or crash), the parent is left to
// stop what the demo started. A caught signal reaches the child too.
#pragma once

#include <functional>
#include <string>

namespace ksso {
namespace harness {

enum class ChildEnd {
    Succeeded,    // the steps answered 0
    Failed,       // it answered something else, or died
    Interrupted,  // a signal was caught meanwhile
    NotStarted,   // no child process (see error)
};

// `steps` answers the child's exit status. Flush any buffered output before.
ChildEnd RunInChildProcess(const std::function<int()>& steps, std::string& error);

}  // namespace harness
}  // namespace ksso
