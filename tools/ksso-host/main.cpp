// ksso-host: loads the plug-in and drives it from a snapshot-set file, and
// looks at this host's exports and configuration.
#include <iostream>
#include <string>
#include <vector>

#include "CheckCommand.h"
#include "Cli.h"
#include "DefaultPlugin.h"
#include "Demo.h"
#include "ListCommand.h"
#include "Run.h"

// KSSO_VERSION and the KSSO_*PLUGIN* places come from the build (CMakeLists.txt).

int main(int argc, char** argv) {
    using namespace ksso::harness;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    // A bad command line ends here, before the plug-in path is worked out, with the message on
    // stderr and the harness's own error code.
    if (!ParseCommandLine(args, options, error)) {
        std::cerr << "ksso-host: " << error << "\nTry ksso-host --help.\n";
        return kExitHarnessError;
    }
    PluginPlaces places;
    places.besideInstalledHost = KSSO_PLUGIN_BESIDE_INSTALLED_HOST;
    places.installed = KSSO_INSTALLED_PLUGIN;
    places.buildHostDirectory = KSSO_BUILD_HOST_DIR;
    places.buildPlugin = KSSO_BUILD_PLUGIN;
    // Worked out ahead of the switch because the help text shows it and both RunDemo and
    // RunRequest take it.
    const std::string defaultPlugin = DefaultPluginPath(RunningExecutable(), places);
    switch (options.command) {
        case Command::Help:
            std::cout << HelpText(defaultPlugin);
            return kExitOk;
        case Command::Version:
            std::cout << VersionText(KSSO_VERSION);
            return kExitOk;
        case Command::Demo:
            return RunDemo(options, defaultPlugin, std::cout, std::cerr);
        case Command::List:
            return RunList(options, std::cout, std::cerr);
        case Command::Check:
            return RunCheck(options, std::cout);
        // Map and Unmap leave the switch to share the RunRequest call below, which gets the
        // command through options. A command added to the enum without a case here would end up in
        // that call too.
        case Command::Map:
        case Command::Unmap:
            break;
    }
    return RunRequest(options, defaultPlugin, std::cout, std::cerr);
}
