// ksso-host run as a program for the commands that take no snapshot file
// (list, check), with a configuration directory of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "os/ProcessRunner.h"

namespace e2e {

inline ksso::os::RunResult RunHostTool(const std::string& configDir,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KSSO_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ksso::os::RunOptions o;
    o.timeout = std::chrono::milliseconds(20000);
    o.environment = {"KSSO_CONFIG_DIR=" + configDir};
    ksso::os::RunResult r = ksso::os::RunProcess(argv, o);
    EXPECT_TRUE(r.started && !r.timedOut && r.signal == 0) << r.error << r.err;
    return r;
}

}  // namespace e2e
