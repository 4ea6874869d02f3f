// The LUN listing request ("llt") and its answer lines.
#pragma once

#include <string>
#include <vector>

#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// The target named by the listing arguments " -h <host> -llt -ti <iqn>".
// Throws Failure when the command is not "llt" or the arguments have another form.
std::string ListingTarget(const std::string& command, const std::string& args);

// One line per LUN and grant, "<serial>#<initiator>#<lun>", and
// "<serial>##<lun>" for a LUN granted to nobody; LUNs in ascending order.
std::vector<std::string> ListingLines(const TargetRecord& record);

}  // namespace scsitarget
}  // namespace ksso
