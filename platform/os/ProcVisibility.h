// Whether other users of this host can read our processes' command lines.
// iscsiadm and tgtadm take secrets only as arguments, and /proc shows every
// process's arguments to every local user unless /proc is mounted with
// hidepid, which keeps other users out of our processes' /proc entries.
#pragma once

#include <string>

namespace ksso {
namespace os {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

struct ProcVisibility {
    bool hidden = false;  // other users cannot read our command lines
    std::string why;      // what was found, for messages
};

// Reads the options of the /proc mount that this process sees (the last
// "/proc" entry of type proc in `mountInfo`, /proc/self/mountinfo).
// hidepid=1/noaccess, 2/invisible and 4/ptraceable hide, unless gid= exempts
// a group (its members see everything); anything else, or a mount table that
// cannot be read, does not.
ProcVisibility CheckProcVisibility(const std::string& mountInfo);

}  // namespace os
}  // namespace ksso
