#include "DefaultPlugin.h"

#include <filesystem>
#include <system_error>

namespace ksso {
namespace harness {

namespace {

namespace fs = std::filesystem;

// Symbolic links resolved, so a build directory reached through one still
// matches; a path that cannot be resolved is taken as it is.
fs::path Resolved(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : resolved;
}

}  // namespace

std::string DefaultPluginPath(const std::string& executable, const PluginPlaces& places) {
    if (executable.empty())
        return places.installed;
    const fs::path directory = Resolved(executable).parent_path();
    if (!places.buildHostDirectory.empty() && directory == Resolved(places.buildHostDirectory))
        return places.buildPlugin;
    return (directory / places.besideInstalledHost).lexically_normal().string();
}

std::string RunningExecutable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

}  // namespace harness
}  // namespace ksso
