/*
 * Builds the initiator settings by laying non-empty [Initiator] registry values over the defaults
 * in Settings, then attaches a log sink configured from the same registry; paths are taken as
 * written, without a check.
 */
#include "initiator/Settings.h"

#include "config/ConfigFiles.h"
#include "config/ProblemReport.h"

namespace ksso {
namespace initiator {

Settings LoadSettings() {
    Settings s;
    const config::IniFile registry = config::LoadRegistry();
    if (auto v = registry.get("Initiator", "sIscsiadm"); v && !v->empty())
        s.iscsiadm = *v;
    if (auto v = registry.get("Initiator", "sSysfsRoot"); v && !v->empty())
        s.sysfsRoot = *v;
    if (auto v = registry.get("Initiator", "sInitiatorNameFile"); v && !v->empty())
        s.initiatorNameFile = *v;
    s.log = PlatformLogSink(config::LogSettingsOf(registry));
    return s;
}

}  // namespace initiator
}  // namespace ksso
