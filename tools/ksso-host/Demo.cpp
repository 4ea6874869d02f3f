#include "Demo.h"

#include "Run.h"

namespace ksso {
namespace harness {

int RunDemo(const Options&, const std::string&, std::ostream&, std::ostream& err) {
    err << "ksso-host: the demo is not built yet\n";
    return kExitHarnessError;
}

}  // namespace harness
}  // namespace ksso
