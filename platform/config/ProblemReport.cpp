/*
 * Builds log settings from the [Log] section and writes one error with them; each report loads
 * registry.ini again, so it follows the file as it is now.
 */
#include "config/ProblemReport.h"

#include "config/ConfigFiles.h"
#include "os/Cancellation.h"

namespace ksso {
namespace config {
namespace {

constexpr const char* kSection = "Log";

}  // namespace

os::LogSettings LogSettingsOf(const IniFile& registry) {
    os::LogSettings s;
    if (auto level = registry.getNumber(kSection, "nLogLevel");
        level && *level >= static_cast<long long>(os::LogLevel::Error) &&
        *level <= static_cast<long long>(os::LogLevel::Debug))
        s.level = static_cast<os::LogLevel>(*level);
    if (auto file = registry.get(kSection, "sLogFile"))
        s.file = *file;
    return s;
}

KSSO_LETS_CANCELLATION_THROUGH os::LogSettings LoadLogSettings() {
    try {
        return LogSettingsOf(IniFile::Load(ConfigDir() + "/registry.ini"));
    } catch (abi::__forced_unwind&) {
        // glibc carries out thread cancellation as this exception. If catch (...) below swallowed
        // it, the process would be aborted, so this handler must stay first.
        throw;
    } catch (...) {
        return os::LogSettings();
    }
}

void ReportConfigProblem(const std::string& message) {
    os::PlatformLog(LoadLogSettings(), "config").error(message);
}

}  // namespace config
}  // namespace ksso
