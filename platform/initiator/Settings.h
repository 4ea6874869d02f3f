// Where the initiator backend finds iscsiadm and sysfs, how long it lets one
// iscsiadm run take, and where it says why something failed.
#pragma once

#include <chrono>
#include <string>

#include "initiator/Log.h"

namespace ksso {
namespace initiator {

struct Settings {
    std::string iscsiadm = "/usr/sbin/iscsiadm";
    std::string sysfsRoot = "/sys";
    // This host's initiator name, whose CHAP accounts (chap.ini) its logins use.
    std::string initiatorNameFile = "/etc/iscsi/initiatorname.iscsi";
    // Where /proc's mount options are read: a CHAP secret reaches iscsiadm
    // only as an argument, so only while other users cannot read arguments.
    std::string mountInfo = "/proc/self/mountinfo";
    // Where the disks' nodes are, for the exclusive open that tells a disk
    // in use at release.
    std::string devRoot = "/dev";
    // Listings and node record edits touch only the local database.
    std::chrono::milliseconds localTimeout{30000};
    // Discovery, login and logout talk to the target; iscsiadm's own login
    // retries with the stock settings take up to about two minutes.
    std::chrono::milliseconds networkTimeout{180000};
    // Every iscsiadm run at debug, what was done at info, failures at error.
    LogSink log = PlatformLogSink(os::LogSettings());
};

// registry.ini [Initiator]: sIscsiadm, sSysfsRoot, sInitiatorNameFile, and
// [Log] for the log. A
// missing or empty value keeps the default. A broken registry.ini throws
// config::ConfigError naming the file, the line and the problem: the backend
// never runs on defaults it would hide.
Settings LoadSettings();

}  // namespace initiator
}  // namespace ksso
