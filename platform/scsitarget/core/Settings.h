// The backend's settings: registry.ini, section [ScsiTarget], and [Log].
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/IniFile.h"
#include "os/PlatformLog.h"

namespace ksso {
namespace scsitarget {

struct Settings {
    std::string backend = "tgt";  // tgt or lio
    std::string tgtadm = "/usr/sbin/tgtadm";
    // auto: tgtd's control socket when the running tgtd is the tested
    // release, tgtadm otherwise; tgtadm: always tgtadm.
    std::string tgtTransport = "auto";
    int controlPort = 0;                   // 0: tgt's default, no -C
    std::vector<std::string> tgtdCommand;  // empty: never launch tgtd
    std::string devSnapDir = "/var/lib/ksso/devsnaps";
    std::string stateDir = "/var/lib/ksso";
    std::chrono::milliseconds tgtadmTimeout{30000};   // per tgtadm run
    std::chrono::milliseconds tgtdStartWait{10000};   // launch until tgtd answers
    std::string configfsRoot = "/sys/kernel/config";  // lio
    std::string lioPortal = "0.0.0.0:3260";           // lio: the portal of each target
    os::LogSettings log;                              // registry.ini [Log]
};

// From a registry already checked against its schema (config::LoadRegistry),
// which keeps every number in range and both directories absolute. Missing
// or empty values take the defaults above.
Settings ReadSettings(const config::IniFile& registry);

// Checks registry.ini and clients.ini whole, then reads [ScsiTarget]. A
// broken file is refused (Failure naming the file, the line and the problem)
// rather than letting the backend run on defaults it would hide.
Settings LoadSettings();

}  // namespace scsitarget
}  // namespace ksso
