// What a backend's state directory holds, and the checks that it is ours.
#pragma once

#include <sys/types.h>

#include <string>

namespace ksso {
namespace scsitarget {
namespace store {

constexpr const char* kSuffix = ".rec";
// A newer version written without fsync, made durable at commit().
constexpr const char* kPendingSuffix = ".pending";
constexpr const char* kTempPrefix = ".tmp.";
constexpr const char* kHolders = "holders";
constexpr const char* kConf = "conf";
constexpr const char* kMarks = "marks";
constexpr const char* kLeft = "left";
constexpr const char* kUnfinished = "unfinished";

// A directory we keep records in: ours, private, not a symlink.
void RequireOwnDir(const std::string& path);
// The directories above: another user may not be able to swap what lies
// below them (owned by root or us, and writable by others only when sticky).
void RequireSafeAncestors(const std::string& path);
// Each missing component is created; the records themselves are private.
void MakeDirs(const std::string& path, mode_t lastMode);

bool EndsWith(const std::string& s, const std::string& tail);
bool StartsWith(const std::string& s, const std::string& head);
// A client token's name: 32 lower-case hex digits.
bool TokenText(const std::string& token);

}  // namespace store
}  // namespace scsitarget
}  // namespace ksso
