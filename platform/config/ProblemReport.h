// The configuration's link to the platform log: the log's own settings,
// registry.ini [Log], and where the readers say that a file is broken when
// their caller can only be answered "no value".
#pragma once

#include <string>

#include "config/IniFile.h"
#include "os/PlatformLog.h"

namespace ksso {
namespace config {

// [Log] nLogLevel (0 error ... 3 debug; default 2) and sLogFile (empty:
// syslog). A value out of range reads as its default: the schema check
// reports it on every other path.
os::LogSettings LogSettingsOf(const IniFile& registry);

// The [Log] settings of registry.ini even when other parts of the file are
// wrong, so that the report of what is wrong goes where the administrator
// looks; the defaults when the file cannot be read or parsed at all. Never
// throws (but lets a thread's cancellation through).
os::LogSettings LoadLogSettings();

// MESSAGE at error in the platform log, from the "config" source.
void ReportConfigProblem(const std::string& message);

}  // namespace config
}  // namespace ksso
