/*
 * Tells the plug-in the local iSCSI initiator's name and rescans its sessions on request. The name
 * comes from the options or else from the initiator file, and is handed over only if it fits
 * whole. A refresh first looks in sysfs for a reason to leave iscsiadm alone. It answers 1 for a
 * timeout or a failed run and 0 otherwise, even when the command could not be started, so the note
 * left in the sink tells these outcomes apart.
 */
#include "HostOSUtil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <sstream>
#include <vector>

#include "AtomicFile.h"
#include "HostSnapInfo.h"
#include "os/ProcessRunner.h"

namespace ksso {
namespace harness {

namespace {

// A list from the plug-in ends in a null entry; a list that never ends is cut.
std::vector<std::string> ReadList(const char** list) {
    // A null list reads as empty. The strings are copied, so the result does not depend on the
    // plug-in's memory.
    std::vector<std::string> out;
    for (size_t i = 0; list != nullptr && i < 65536 && list[i] != nullptr; ++i)
        out.emplace_back(list[i]);
    return out;
}

std::string Join(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items)
        s += (s.empty() ? "" : ", ") + i;
    return "[" + s + "]";
}

std::string Trim(const std::string& s) {
    // Line ends are not trimmed, as callers cut the text into lines first; "\r" covers files with
    // DOS line ends. For "  a b\r", b is 2 and e is 4, which gives the three characters "a b".
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string FirstLine(const std::string& s) {
    std::string t = Trim(s.substr(0, s.find('\n')));
    return t.empty() ? "no message" : t;
}

// The class directory is there and holds no session. A directory that
// cannot be read tells nothing.
bool NoIscsiSession(const std::string& classDir) {
    DIR* dir = ::opendir(classDir.c_str());
    if (dir == nullptr)
        return false;
    bool none = true;
    // readdir() returns null both at the end and on failure, and only errno tells them apart, so
    // it must be cleared before the loop.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            none = false;
            break;
        }
    }
    if (errno != 0)
        none = false;
    ::closedir(dir);
    return none;
}

}  // namespace

std::string ParseInitiatorName(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    const std::string key = "InitiatorName=";
    while (std::getline(in, line)) {
        line = Trim(line);
        // The key must start the trimmed line, so a commented-out entry does not match. The first
        // match wins, even with an empty value.
        if (line.compare(0, key.size(), key) == 0)
            return Trim(line.substr(key.size()));
    }
    return "";
}

bool HostOSUtil::getLocalInitiatorIQN(int, char* buf, short* len) {
    std::string name = options_.initiatorName;
    if (name.empty()) {
        std::string text, why;
        if (!ReadWholeFile(options_.initiatorNameFile, text, why)) {
            sink_.HostNote("no local initiator name: " + options_.initiatorNameFile + ": " + why +
                           " (give one with --initiator-name)");
            return false;
        }
        name = ParseInitiatorName(text);
        if (name.empty()) {
            sink_.HostNote("no local initiator name: " + options_.initiatorNameFile +
                           " holds no InitiatorName= line");
            return false;
        }
    }
    // A length of 1023 means a buffer of 1024. Negative lengths are refused before the cast, which
    // would turn them into huge capacities. A name that fitted is no longer than *len, so its size
    // fits a short.
    if (len == nullptr || *len < 0 || !CopyWithTerminator(name, buf, static_cast<size_t>(*len) + 1))
        return false;
    *len = static_cast<short>(name.size());
    return true;
}

int HostOSUtil::refreshISCSIInitiator(int, const char** initiators, const char** devices) {
    sink_.HostNote("refresh of the local initiator " + Join(ReadList(initiators)) + ", devices " +
                   Join(ReadList(devices)));
    const std::string command = options_.iscsiadm + " -m session --rescan";
    std::string transport = options_.sysfsRoot + "/class/iscsi_transport/tcp";
    struct stat st {};
    if (::stat(transport.c_str(), &st) != 0) {
        sink_.HostNote("skipped `" + command + "`: this kernel has no iSCSI transport (" +
                       transport + " is missing), so there is no session to rescan");
        return 0;
    }
    // Only on evidence of no session (the kernel's session class is there and
    // empty) is the run left out: it would have nothing to rescan.
    if (NoIscsiSession(options_.sysfsRoot + "/class/iscsi_session")) {
        sink_.HostNote("skipped `" + command + "`: the kernel shows no iSCSI session to rescan");
        return 0;
    }
    os::RunOptions run;
    run.timeout = options_.rescanTimeout;
    // The rescan covers all sessions; the lists passed in are only logged.
    os::RunResult r = os::RunProcess({options_.iscsiadm, "-m", "session", "--rescan"}, run);
    if (!r.started) {
        sink_.HostNote("skipped `" + command + "`: it could not be run: " + r.error);
        return 0;
    }
    if (r.timedOut) {
        sink_.HostNote("`" + command + "` did not finish within " +
                       std::to_string(options_.rescanTimeout.count()) + " ms");
        return 1;
    }
    if (r.ok()) {
        sink_.HostNote("ran `" + command + "`");
        return 0;
    }
    // Still possible after the check above, as sessions can end in between or the directory may be
    // unreadable.
    if (r.signal == 0 && r.exitCode == 21) {  // iscsiadm: no matching session
        sink_.HostNote("ran `" + command + "`: no session to rescan");
        return 0;
    }
    sink_.HostNote(
        "`" + command + "` failed (" +
        (r.signal ? "signal " + std::to_string(r.signal) : "exit " + std::to_string(r.exitCode)) +
        "): " + FirstLine(r.err.empty() ? r.out : r.err));
    return 1;
}

}  // namespace harness
}  // namespace ksso
