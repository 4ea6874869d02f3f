// Which backends keep files of their service's own beside the records.
#include "scsitarget/core/ServiceFiles.h"

#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {

const ServiceFiles* ServiceFilesOf(const std::string& backend) {
    static const ServiceFiles tgt{FormatTgtConf, ConfCommon};
    return backend == "tgt" ? &tgt : nullptr;
}

}  // namespace scsitarget
}  // namespace ksso
