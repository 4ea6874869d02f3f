// The backend's settings: registry.ini, section [ScsiTarget].
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/IniFile.h"

namespace ksso {
namespace scsitarget {

struct Settings {
    std::string tgtadm = "/usr/sbin/tgtadm";
    int controlPort = 0;                   // 0: tgt's default, no -C
    std::vector<std::string> tgtdCommand;  // empty: never launch tgtd
    std::string devSnapDir = "/var/lib/ksso/devsnaps";
    std::string stateDir = "/var/lib/ksso";
    std::chrono::milliseconds tgtadmTimeout{30000};  // per tgtadm run
    std::chrono::milliseconds tgtdStartWait{10000};  // launch until tgtd answers
};

// Missing values take the defaults above; a value out of range is refused
// (Failure), since guessing would hide a wrong configuration.
Settings ReadSettings(const config::IniFile& registry);

}  // namespace scsitarget
}  // namespace ksso
