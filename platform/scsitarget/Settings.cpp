/*
 * Turns one section of registry.ini into a Settings value. The value starts out with the defaults
 * of the struct, and a key that is present replaces its default, so the caller gets either a
 * complete value or a Failure. A refusal names the section and key along with the rejected value.
 */
#include "scsitarget/Settings.h"

#include <sstream>

#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kSection = "ScsiTarget";

std::string Setting(const std::string& key) {
    return "registry.ini [" + std::string(kSection) + "] " + key;
}

// Runs of blanks count as one separator and quotes have no special meaning: `prog -x "a b"` gives
// four words. Blank text gives an empty list, which for sTgtdCommand means that tgtd is not
// launched.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

void RequireAbsolute(const std::string& key, const std::string& path) {
    if (path.empty() || path[0] != '/')
        throw Failure(kInvalidRequest,
                      Setting(key) + " = " + Shown(path) + " is not an absolute path");
}

std::chrono::milliseconds Milliseconds(const config::IniFile& ini, const std::string& key,
                                       std::chrono::milliseconds fallback) {
    std::optional<long long> v = ini.getNumber(kSection, key);
    if (!v)
        return fallback;
    // Zero is refused too, so it cannot be used to mean "no limit"; the upper bound is one hour.
    if (*v < 1 || *v > 3600000)
        throw Failure(kInvalidRequest,
                      Setting(key) + " = " + std::to_string(*v) + " is outside 1 to 3600000 ms");
    return std::chrono::milliseconds(*v);
}

}  // namespace

Settings ReadSettings(const config::IniFile& ini) {
    Settings s;
    // An empty value counts as missing here and for the two directories, so the default stays.
    if (auto v = ini.get(kSection, "sTgtadm"); v && !v->empty())
        s.tgtadm = *v;
    if (auto v = ini.getNumber(kSection, "nTgtControlPort")) {
        if (*v < 0 || *v > 32767)
            throw Failure(kInvalidRequest, Setting("nTgtControlPort") + " = " + std::to_string(*v) +
                                               " is outside 0 to 32767, the range tgt accepts");
        s.controlPort = static_cast<int>(*v);
    }
    // Split at blanks and run without a shell: the value names a program and
    // its arguments, nothing in it is expanded.
    if (auto v = ini.get(kSection, "sTgtdCommand"))
        s.tgtdCommand = SplitAtBlanks(*v);
    if (auto v = ini.get(kSection, "sDevSnapDir"); v && !v->empty())
        s.devSnapDir = *v;
    if (auto v = ini.get(kSection, "sStateDir"); v && !v->empty())
        s.stateDir = *v;
    // Checked after the overrides, so defaults and configured paths pass the same test.
    RequireAbsolute("sDevSnapDir", s.devSnapDir);
    RequireAbsolute("sStateDir", s.stateDir);
    s.tgtadmTimeout = Milliseconds(ini, "nTgtadmTimeoutMs", s.tgtadmTimeout);
    s.tgtdStartWait = Milliseconds(ini, "nTgtdStartWaitMs", s.tgtdStartWait);
    return s;
}

}  // namespace scsitarget
}  // namespace ksso
