// ksso-host: loads the plug-in and drives it from a snapshot-set file.
#include <iostream>
#include <string>
#include <vector>

#include "Cli.h"
#include "Demo.h"
#include "Run.h"

#ifndef KSSO_DEFAULT_PLUGIN
#define KSSO_DEFAULT_PLUGIN "libKSSOSCSIServer.so"
#endif

int main(int argc, char** argv) {
    using namespace ksso::harness;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, options, error)) {
        std::cerr << "ksso-host: " << error << "\nTry ksso-host --help.\n";
        return kExitHarnessError;
    }
    switch (options.command) {
        case Command::Help:
            std::cout << HelpText(KSSO_DEFAULT_PLUGIN);
            return kExitOk;
        case Command::Demo:
            return RunDemo(options, KSSO_DEFAULT_PLUGIN, std::cout, std::cerr);
        case Command::Map:
        case Command::Unmap:
            break;
    }
    return RunRequest(options, KSSO_DEFAULT_PLUGIN, std::cout, std::cerr);
}
