// Where ksso-host finds the plug-in when --plugin is not given.
#pragma once

#include <string>

namespace ksso {
namespace harness {

struct PluginPlaces {
    // The installed plug-in, relative to the installed ksso-host's directory
    // (e.g. ../lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so).
    std::string besideInstalledHost;
    // The installed plug-in's absolute path, for when ksso-host cannot tell
    // where it runs from.
    std::string installed;
    // The directory the build puts ksso-host in, and the plug-in of that build.
    std::string buildHostDirectory;
    std::string buildPlugin;
};

// A ksso-host running in its build directory loads the plug-in of the same
// build; anywhere else it loads the one installed beside it, so an installed
// or unpacked tree never picks up a developer's build. `executable` is the
// absolute path of the running program, empty when unknown.
std::string DefaultPluginPath(const std::string& executable, const PluginPlaces& places);

// The running program's absolute path (/proc/self/exe), empty when unknown.
std::string RunningExecutable();

}  // namespace harness
}  // namespace ksso
