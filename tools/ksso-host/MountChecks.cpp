// The mount host's side: open-iscsi's iscsiadm.
#include <chrono>
#include <filesystem>

#include "Checks.h"
#include "initiator/InitiatorName.h"
#include "initiator/Settings.h"
#include "os/ProcessRunner.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace harness {
namespace {

// As long as the initiator backend's own probe may take.
constexpr std::chrono::milliseconds kProbeTimeout{10000};

// Cuts at the first line feed, or keeps everything if there is none, then strips trailing carriage
// returns and spaces: "v2 \r\nmore" gives "v2". Empty output gives an empty string.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// What else the initiator needs besides iscsiadm, each with its fix; empty
// when all is there.
std::string WhatTheInitiatorLacks(const config::IniFile& registry) {
    // Starts from the initiator's defaults; a key that is missing or empty in the registry leaves
    // its default in place.
    initiator::Settings s;
    if (auto v = registry.get("Initiator", "sSysfsRoot"); v && !v->empty())
        s.sysfsRoot = *v;
    if (auto v = registry.get("Initiator", "sInitiatorNameFile"); v && !v->empty())
        s.initiatorNameFile = *v;
    // Each part begins with "; " so that parts can simply be appended. CheckMountHost relies on
    // this when it cuts off the first character.
    std::string lacks;
    const std::filesystem::path tcp =
        std::filesystem::path(s.sysfsRoot) / "class" / "iscsi_transport" / "tcp";
    // With an error code exists does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(tcp, ec))
        lacks += "; the kernel has no iSCSI tcp transport (" + tcp.string() +
                 " is missing), so no login can work: load it (modprobe iscsi_tcp, and add "
                 "iscsi_tcp to /etc/modules-load.d) and start iscsid";
    // Checked even when the transport is missing, so one run reports both problems.
    std::string why;
    if (!initiator::ReadInitiatorName(s.initiatorNameFile, why))
        lacks += "; this host's initiator name cannot be read (" + why +
                 "), which its logins use and by which the plug-in tells its sessions from "
                 "other tools': write InitiatorName=<this host's IQN> into " +
                 s.initiatorNameFile + " (iscsi-iname makes one), then restart iscsid";
    return lacks;
}

}  // namespace

// Runs iscsiadm --version first and looks at the kernel and the initiator name only once that
// works, so a host without iscsiadm hears of that alone.
CheckLine CheckMountHost(const config::IniFile& registry) {
    std::string iscsiadm = initiator::Settings{}.iscsiadm;
    if (auto v = registry.get("Initiator", "sIscsiadm"); v && !v->empty())
        iscsiadm = *v;
    const std::string what = "registry.ini [Initiator] sIscsiadm " + scsitarget::Shown(iscsiadm);
    const std::string consequence =
        ", so the plug-in gets no initiator: discovery fails and unmapping falls back to a soft "
        "unmount; install open-iscsi or set sIscsiadm to its iscsiadm";
    // The message for a timeout below says 10 s in words, so it has to change along with
    // kProbeTimeout.
    os::RunOptions options;
    options.timeout = kProbeTimeout;
    os::RunResult r = os::RunProcess({iscsiadm, "--version"}, options);
    if (!r.started)
        return {Side::MountHost, Verdict::Problem,
                what + " cannot be run (" + r.error + ")" + consequence};
    if (r.timedOut)
        return {Side::MountHost, Verdict::Problem,
                what + " --version did not answer within 10 s" + consequence};
    // Comes after the tests for not started and timed out, since the exit code tells something
    // only when the program ended by itself. Its error output is quoted, or its normal output when
    // that is empty.
    if (!r.ok())
        return {Side::MountHost, Verdict::Problem,
                what + " --version failed (exit code " + std::to_string(r.exitCode) +
                    "): " + FirstLine(r.err.empty() ? r.out : r.err) + consequence};
    const std::string runs =
        "iscsiadm " + scsitarget::Shown(iscsiadm) + " runs (" + FirstLine(r.out) + ")";
    // substr(1) drops the leading semicolon and keeps the space, so "; the kernel has no" reads on
    // as "runs (...), but the kernel has no". The list is not empty here, so there is a character
    // to drop.
    if (const std::string lacks = WhatTheInitiatorLacks(registry); !lacks.empty())
        return {Side::MountHost, Verdict::Problem, runs + ", but" + lacks.substr(1)};
    return {Side::MountHost, Verdict::Ok, runs};
}

}  // namespace harness
}  // namespace ksso
