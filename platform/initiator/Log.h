// Where the initiator backend says why an operation failed. Its answers to
// the plug-in are booleans, so the reasons go to a sink of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ksso {
namespace initiator {

using LogSink = std::function<void(const std::string& message)>;

// "ksso initiator: MESSAGE" and a newline on standard error, in one write, so
// the lines of threads that fail at the same time do not interleave.
void WriteToStandardError(const std::string& message);

// Outside text (iscsiadm output, sysfs contents) fit for a one-line message:
// control and non-ASCII bytes become '?', and at most max bytes are kept
// ("..." marks a cut).
std::string Printable(const std::string& text, size_t max = 160);

}  // namespace initiator
}  // namespace ksso
