// ksso-host demo: the whole round trip on one machine, narrated.
#pragma once

#include <ostream>
#include <string>

#include "Cli.h"

namespace ksso {
namespace harness {

int RunDemo(const Options& options, const std::string& defaultPlugin, std::ostream& out,
            std::ostream& err);

}  // namespace harness
}  // namespace ksso
