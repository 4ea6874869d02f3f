// The command line of ksso-host.
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace harness {

enum class Command { Help, Version, Map, Unmap, Demo, List, Check };

struct Options {
    Command command = Command::Help;
    std::string snapshots;  // the snapshot-set file
    bool targetSide = false;
    bool remap = false;
    std::string plugin;         // empty: the default plug-in path
    std::string initiatorName;  // empty: /etc/iscsi/initiatorname.iscsi
    std::string iscsiadm = "iscsiadm";
    bool json = false;                           // list: JSON instead of a table
    bool storageHost = false;                    // check: the storage host's checks count
    bool mountHost = false;                      // check: the mount host's checks count
    std::string tgtConfDir = "/etc/tgt/conf.d";  // check: where tgt's service includes from
    // check: iscsid's control socket, an abstract name (open-iscsi's own)
    std::string iscsidSocket = "ISCSIADM_ABSTRACT_NAMESPACE";
};

// args excludes the program name. On failure `error` says what is wrong.
bool ParseCommandLine(const std::vector<std::string>& args, Options& out, std::string& error);

// defaultPlugin: the plug-in loaded when --plugin is not given.
std::string HelpText(const std::string& defaultPlugin);
// "ksso-host <version>" and a newline.
std::string VersionText(const std::string& version);

}  // namespace harness
}  // namespace ksso
