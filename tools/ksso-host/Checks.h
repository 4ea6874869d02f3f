// The checks of ksso-host check: each looks at one thing this host's
// configuration or services need and says what to fix. Nothing is changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/IniFile.h"
#include "os/PlatformLog.h"
#include "scsitarget/core/Settings.h"

namespace ksso {
namespace harness {

// Which host needs what a check looks at.
enum class Side { Both, StorageHost, MountHost };

enum class Verdict {
    Ok,
    Problem,  // fails the check, unless its side was not asked for
    Warning,  // worth knowing, never a failure
    Skipped,  // could not be looked at, because of a problem reported before
};

struct CheckLine {
    Side side = Side::Both;
    Verdict verdict = Verdict::Ok;
    std::string text;
};

// registry.ini, clients.ini or chap.ini (`name`) in the configuration directory, read
// and checked against its schema by `load`; `loaded` receives it unless it is
// broken. A missing file is fine: every setting takes its default.
CheckLine CheckConfigFile(const std::string& name, config::IniFile (*load)(),
                          std::optional<config::IniFile>& loaded);

// Every [client N] has a hostname.
std::vector<CheckLine> CheckClientRecords(const config::IniFile& clients);

// tgtadm can be run, tgtd answers on the control port, the state directory
// is safe, and tgt's service includes the exports (when tgt-admin is
// installed; `tgtConfDir` is where its configuration includes from).
std::vector<CheckLine> CheckStorageHost(const scsitarget::Settings& settings,
                                        const std::string& tgtConfDir);

// Settings whose value is accepted but may not do what was meant: an MBR
// switch that is neither 0 nor 1.
std::vector<CheckLine> CheckRegistryValues(const config::IniFile& registry);

// Where the platform log goes ([Log] sLogFile, else syslog through
// `syslogSocket`) reaches something.
CheckLine CheckPlatformLog(const os::LogSettings& log,
                           const std::string& syslogSocket = "/dev/log");

// Each client record of this host (by its name or address) that gives an
// iscsi_port names a port the target service listens on, and so does
// sTgtdCommand's portal.
std::vector<CheckLine> CheckPortals(const scsitarget::Settings& settings,
                                    const config::IniFile& registry,
                                    const config::IniFile& clients);

// The registry's iscsiadm answers --version, the kernel has the iSCSI tcp
// transport (sSysfsRoot) and this host's initiator name can be read
// (sInitiatorNameFile); one line naming each fix.
CheckLine CheckMountHost(const config::IniFile& registry);

// iscsid answers on its control socket (an abstract unix socket name, without
// the leading '@').
CheckLine CheckIscsid(const std::string& abstractName);

}  // namespace harness
}  // namespace ksso
