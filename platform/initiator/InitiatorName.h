// This host's initiator name, as open-iscsi's default interface logs in with
// it: the InitiatorName= line of /etc/iscsi/initiatorname.iscsi.
#pragma once

#include <optional>
#include <string>

namespace ksso {
namespace initiator {

// The first InitiatorName= value of `file`; nothing, with `why`, when the
// file cannot be read or names none.
std::optional<std::string> ReadInitiatorName(const std::string& file, std::string& why);

}  // namespace initiator
}  // namespace ksso
