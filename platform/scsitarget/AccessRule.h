// tgt grants a whole target to an initiator, while each grant we are asked for
// is per LUN. A target may only be set up so that whoever its ACL admits
// reaches no data beyond what was granted to it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "scsitarget/ShowOutput.h"
#include "scsitarget/TargetRecord.h"

namespace ksso {
namespace scsitarget {

struct ExposedLun {
    int number = 0;
    std::string path;
    std::vector<std::string> grants;  // initiators granted this LUN's data
};

// What the target would serve: tgt's data LUNs (with the grants the record
// holds for them, unless the record knows that LUN with other data) and the
// record's LUNs tgt does not have yet.
std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned);

// Empty when every entry of `acl` reaches only data granted to it; else which
// entry would reach which LUN. An ACL entry with no grant at all (an address,
// or a name bound by hand) reaches everything without a grant.
std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl);

}  // namespace scsitarget
}  // namespace ksso
