// The LUN listing request ("llt") and its answer lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// The target named by the listing arguments " -h <host> -llt -ti <iqn>".
// Throws Failure when the command is not "llt" or the arguments have another form.
std::string ListingTarget(const std::string& command, const std::string& args);

// The record as a listing shows it: settled, so that what the next request
// settles is left out already and a caller acting on the answer finds the
// target as listed; with the pending grants `counted` (may be empty) as made.
// A target that goes lists nothing.
TargetRecord ListedRecord(const TargetRecord& record,
                          const std::function<bool(const std::string&)>& alive,
                          const std::function<bool(const LunRecord&, const std::string&)>& counted);

// One line per LUN and grant, "<serial>#<initiator>#<lun>", and
// "<serial>##<lun>" for a LUN granted to nobody; LUNs in ascending order.
std::vector<std::string> ListingLines(const TargetRecord& record);

}  // namespace scsitarget
}  // namespace ksso
