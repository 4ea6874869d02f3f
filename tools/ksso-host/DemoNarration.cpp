/*
 * Prints the demo's narration to the stream in Demo and runs the commands it shows. Show starts an
 * outside program and prints its output once it has ended, while HostRun prints a ksso-host
 * command line but serves the request by a direct call. Both hand the result back, so the steps
 * decide what counts as failure.
 */
#include "DemoNarration.h"

#include "Run.h"
#include "SignalWatch.h"

namespace ksso {
namespace harness {

namespace {

// As a shell would need it, for showing commands a person can copy.
std::string Quoted(const std::string& arg) {
    // An empty argument must be quoted too, or it would vanish from the copied command; it comes
    // out as ''.
    if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./:=,+@%") == std::string::npos)
        return arg;
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
    // it again: it's becomes 'it'\''s'.
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

void Step(Demo& d, int n, const std::string& title) {
    d.out << "\n== Step " << n << " of " << kDemoSteps << ": " << title << " ==\n";
    d.out.flush();
}

void Say(Demo& d, const std::string& text) {
    d.out << text << "\n";
    d.out.flush();
}

std::string Indent(const std::string& text) {
    std::string out;
    size_t start = 0;
    // Empty text gives no line at all, and a last line without a newline gets one: "a\n\nb"
    // becomes three indented lines, the middle one blank.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line = "$";
    for (const auto& a : argv)
        line += " " + Quoted(a);
    return line;
}

os::RunResult Show(Demo& d, const std::vector<std::string>& argv) {
    d.out << CommandLine(argv) << "\n";
    os::RunOptions options;
    options.timeout = std::chrono::milliseconds(20000);
    os::RunResult r = os::RunProcess(argv, options);
    d.out << Indent(r.out) << Indent(r.err);
    // The exit code is shown only for a program that started and was not stopped.
    if (!r.started)
        d.out << "    (could not run: " << r.error << ")\n";
    else if (r.timedOut)
        d.out << "    (stopped after 20 s)\n";
    else
        d.out << "    (exit " << r.exitCode << ")\n";
    d.out.flush();
    return r;
}

int HostRun(Demo& d, Command command, bool targetSide, const std::string& initiatorName) {
    Options o;
    o.command = command;
    o.snapshots = d.setFile;
    o.targetSide = targetSide;
    o.plugin = d.plugin;
    o.initiatorName = initiatorName;
    // Without a path found, the default in Options stays.
    if (!d.iscsiadm.empty())
        o.iscsiadm = d.iscsiadm;
    d.out << "$ ksso-host " << (command == Command::Map ? "map" : "unmap") << " --snapshots "
          << d.setFile << (targetSide ? " --target-side" : "")
          << (initiatorName.empty() ? "" : " --initiator-name " + initiatorName) << "\n";
    d.out.flush();
    // Output and errors share one stream, so they appear in the order they were written.
    int rc = RunRequest(o, d.plugin, d.out, d.out);
    d.out << "(exit " << rc << ")\n";
    d.out.flush();
    return rc;
}

bool Interrupted(Demo& d) {
    if (CaughtSignal() == 0)
        return false;
    Say(d, "\ndemo: interrupted.");
    return true;
}

}  // namespace harness
}  // namespace ksso
