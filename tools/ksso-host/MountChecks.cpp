// The mount host's side: open-iscsi's iscsiadm.
#include <chrono>

#include "Checks.h"
#include "initiator/Settings.h"
#include "os/ProcessRunner.h"
#include "scsitarget/Failure.h"

namespace ksso {
namespace harness {
namespace {

// As long as the initiator backend's own probe may take.
constexpr std::chrono::milliseconds kProbeTimeout{10000};

// Text up to the first line feed, or all of it when there is none, without trailing spaces and
// carriage returns: "abc \r\ndef" gives "abc".
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

}  // namespace

// Runs the configured program with --version and judges the result in order: not started, timed
// out, failed, and only then Ok. An absent or empty setting leaves the initiator's default in
// place.
CheckLine CheckMountHost(const config::IniFile& registry) {
    std::string iscsiadm = initiator::Settings{}.iscsiadm;
    if (auto v = registry.get("Initiator", "sIscsiadm"); v && !v->empty())
        iscsiadm = *v;
    const std::string what = "registry.ini [Initiator] sIscsiadm " + scsitarget::Shown(iscsiadm);
    const std::string consequence =
        ", so the plug-in gets no initiator: discovery fails and unmapping falls back to a soft "
        "unmount; install open-iscsi or set sIscsiadm to its iscsiadm";
    os::RunOptions options;
    options.timeout = kProbeTimeout;
    os::RunResult r = os::RunProcess({iscsiadm, "--version"}, options);
    if (!r.started)
        return {Side::MountHost, Verdict::Problem,
                what + " cannot be run (" + r.error + ")" + consequence};
    // The 10 s in this message repeats kProbeTimeout by hand, so the two must change together.
    if (r.timedOut)
        return {Side::MountHost, Verdict::Problem,
                what + " --version did not answer within 10 s" + consequence};
    // The program's error output is quoted first; its standard output stands in when that is
    // empty.
    if (!r.ok())
        return {Side::MountHost, Verdict::Problem,
                what + " --version failed (exit code " + std::to_string(r.exitCode) +
                    "): " + FirstLine(r.err.empty() ? r.out : r.err) + consequence};
    return {Side::MountHost, Verdict::Ok,
            "iscsiadm " + scsitarget::Shown(iscsiadm) + " runs (" + FirstLine(r.out) + ")"};
}

}  // namespace harness
}  // namespace ksso
