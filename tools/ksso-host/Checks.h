// The checks of ksso-host check: each looks at one thing this host's
// configuration or services need and says what to fix. Nothing is changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/IniFile.h"
#include "scsitarget/Settings.h"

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

// registry.ini or clients.ini (`name`) in the configuration directory, read
// and checked against its schema by `load`; `loaded` receives it unless it is
// broken. A missing file is fine: every setting takes its default.
CheckLine CheckConfigFile(const std::string& name, config::IniFile (*load)(),
                          std::optional<config::IniFile>& loaded);

// Every [client N] has a hostname, and an iscsi_port from 1 to 65535 when it
// gives one.
std::vector<CheckLine> CheckClientRecords(const config::IniFile& clients);

// tgtadm can be run, tgtd answers on the control port, the state directory
// is safe, and tgt's service includes the exports (when tgt-admin is
// installed; `tgtConfDir` is where its configuration includes from).
std::vector<CheckLine> CheckStorageHost(const scsitarget::Settings& settings,
                                        const std::string& tgtConfDir);

// The registry's iscsiadm answers --version, the kernel has the iSCSI tcp
// transport (sSysfsRoot) and this host's initiator name can be read
// (sInitiatorNameFile); one line naming each fix.
CheckLine CheckMountHost(const config::IniFile& registry);

}  // namespace harness
}  // namespace ksso
