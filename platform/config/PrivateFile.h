// Reading a file that holds secrets: only a regular file, not a link, owned
// by the user that reads it and closed to group and others, so that nobody
// else can have read it or put their own in its place.
#pragma once

#include <optional>
#include <string>

namespace ksso {
namespace config {

// The whole file, or nothing when it does not exist. Anything else that is
// wrong with it (a link, another owner, a mode that lets group or others in,
// no regular file, unreadable, over 1 MiB) throws ConfigError saying why and
// what to do (chmod 600, chown). `holds` says what is in it, for messages:
// "CHAP secrets".
std::optional<std::string> ReadPrivateFile(const std::string& path, const std::string& holds);

}  // namespace config
}  // namespace ksso
