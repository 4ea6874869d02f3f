// Where the initiator backend says what it did and why an operation failed.
// Its answers to the plug-in are booleans, so the reasons go to a sink of
// their own: the platform log (os/PlatformLog.h), or a test's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "os/PlatformLog.h"

namespace ksso {
namespace initiator {

using LogSink = std::function<void(os::LogLevel level, const std::string& message)>;

// A sink into a platform log of these settings, from the "initiator" source;
// the log is made here, once, and shared by the sink's copies.
LogSink PlatformLogSink(const os::LogSettings& settings);

// Outside text (iscsiadm output, sysfs contents) fit for a one-line message:
// control and non-ASCII bytes become '?', and at most max bytes are kept
// ("..." marks a cut).
std::string Printable(const std::string& text, size_t max = 160);

}  // namespace initiator
}  // namespace ksso
