// Every program the platform layers run is told to the platform log: its
// argument vector, how it ended, how long it took and the start of its error
// output. A run is logged at debug, failed or not; whether a failure fails
// the request is the caller's to say, once, with its cause.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "os/ProcessRunner.h"

namespace ksso {
namespace os {

// Of the error output, at most this much goes into the line.
constexpr size_t kReportedErrorLines = 5;
constexpr size_t kReportedErrorBytes = 500;

// "ran PROGRAM ARG...: exit 22 in 3 ms; stderr: ..." (or "killed by signal
// 9", "stopped at its time limit of N ms", "could not start: why").
std::string RunReport(const std::vector<std::string>& argv, const RunResult& result,
                      std::chrono::milliseconds took, std::chrono::milliseconds timeout);

// RunProcess, then `report` gets the run's line (when it is set).
RunResult RunAndReport(const std::vector<std::string>& argv, const RunOptions& options,
                       const std::function<void(const std::string& line)>& report);

}  // namespace os
}  // namespace ksso
