#include "os/RunReport.h"

#include <exception>

namespace ksso {
namespace os {
namespace {

// A word a reader can tell apart from the next: quoted when it is empty or
// holds a blank or a quote.
std::string Word(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t'\"\\") == std::string::npos)
        return arg;
    std::string quoted = "'";
    for (char c : arg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The first lines of the error output, without the blank end.
std::string ErrorStart(const std::string& err) {
    std::string start;
    size_t lines = 0;
    for (size_t pos = 0; pos < err.size() && lines < kReportedErrorLines; ++lines) {
        size_t end = err.find('\n', pos);
        end = end == std::string::npos ? err.size() : end + 1;
        start.append(err, pos, end - pos);
        pos = end;
    }
    bool cut = start.size() < err.find_last_not_of(" \t\r\n") + 1;
    if (start.size() > kReportedErrorBytes) {
        start.resize(kReportedErrorBytes);
        cut = true;
    }
    while (!start.empty() && (start.back() == '\n' || start.back() == '\r' || start.back() == ' '))
        start.pop_back();
    return cut ? start + "..." : start;
}

}  // namespace

std::string RunReport(const std::vector<std::string>& argv, const RunResult& r,
                      std::chrono::milliseconds took, std::chrono::milliseconds timeout) {
    std::string line = "ran";
    for (const std::string& arg : argv)
        line += " " + Word(arg);
    line += ": ";
    if (!r.started)
        return line + "could not start: " + r.error;
    if (r.timedOut)
        line += "stopped at its time limit of " + std::to_string(timeout.count()) + " ms (killed)";
    else if (r.signal != 0)
        line += "killed by signal " + std::to_string(r.signal);
    else
        line += "exit " + std::to_string(r.exitCode);
    line += " in " + std::to_string(took.count()) + " ms";
    if (r.truncated)
        line += "; its output was cut";
    if (!r.error.empty())
        line += "; " + r.error;
    const std::string said = ErrorStart(r.err);
    if (!said.empty())
        line += "; stderr: " + said;
    return line;
}

RunResult RunAndReport(const std::vector<std::string>& argv, const RunOptions& options,
                       const std::function<void(const std::string& line)>& report) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunProcess(argv, options);
    if (!report)
        return r;
    try {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        report(RunReport(argv, r, took, options.timeout));
    } catch (const std::exception&) {
        // Out of memory for the line: the run itself stands, the line is dropped.
    }
    return r;
}

}  // namespace os
}  // namespace ksso
