#include "scsitarget/core/Settings.h"

#include <sstream>

#include "config/ConfigFiles.h"
#include "config/ProblemReport.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

constexpr const char* kSection = "ScsiTarget";

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

void SetText(const config::IniFile& ini, const char* key, std::string& setting) {
    if (auto v = ini.get(kSection, key); v && !v->empty())
        setting = *v;
}

void SetMilliseconds(const config::IniFile& ini, const char* key,
                     std::chrono::milliseconds& setting) {
    if (auto v = ini.getNumber(kSection, key))
        setting = std::chrono::milliseconds(*v);
}

}  // namespace

Settings ReadSettings(const config::IniFile& ini) {
    Settings s;
    SetText(ini, "sBackend", s.backend);
    SetText(ini, "sTgtadm", s.tgtadm);
    SetText(ini, "sTgtTransport", s.tgtTransport);
    if (auto v = ini.getNumber(kSection, "nTgtControlPort"))
        s.controlPort = static_cast<int>(*v);
    // Split at blanks and run without a shell: the value names a program and
    // its arguments, nothing in it is expanded.
    if (auto v = ini.get(kSection, "sTgtdCommand"))
        s.tgtdCommand = SplitAtBlanks(*v);
    SetText(ini, "sDevSnapDir", s.devSnapDir);
    SetText(ini, "sStateDir", s.stateDir);
    SetMilliseconds(ini, "nTgtadmTimeoutMs", s.tgtadmTimeout);
    SetMilliseconds(ini, "nTgtdStartWaitMs", s.tgtdStartWait);
    SetText(ini, "sConfigfsRoot", s.configfsRoot);
    SetText(ini, "sLioPortal", s.lioPortal);
    s.log = config::LogSettingsOf(ini);
    return s;
}

Settings LoadSettings() {
    try {
        const config::IniFile registry = config::LoadRegistry();
        // Not read here, but the plug-in reads it for this connection's
        // requests, which must not run on a broken one either.
        config::LoadClients();
        return ReadSettings(registry);
    } catch (const config::ConfigError& e) {
        throw Failure(kInvalidRequest,
                      std::string(e.what()) + "; fix the file first: nothing was done");
    }
}

}  // namespace scsitarget
}  // namespace ksso
