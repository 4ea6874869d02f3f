// Text fit for one line of the platform log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ksso {
namespace os {

// Longer texts are cut: a line must stay one syslog message.
constexpr size_t kMaxLogText = 8000;

// Line breaks, tabs and other control bytes shown escaped (\n, \r, \t,
// \xNN), so that no outside text (a name, a program's error output) can
// start a line of its own; cut at kMaxLogText bytes, "..." marking the cut.
std::string OneLine(const std::string& text);

// ISO 8601 in UTC with milliseconds: "2026-05-01T12:00:00.123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace os
}  // namespace ksso
