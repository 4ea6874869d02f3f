// tgt grants a whole target to an initiator, while each grant we are asked for
// is per LUN. A target may only be set up so that whoever its ACL admits
// reaches no data beyond what was granted to it.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scsitarget/ShowOutput.h"
#include "scsitarget/TargetRecord.h"

namespace ksso {
namespace scsitarget {

struct ExposedLun {
    ExposedLun(int n, std::string p, std::vector<std::string> g, std::string id = "")
        : number(n), path(std::move(p)), grants(std::move(g)), identity(std::move(id)) {}

    int number = 0;
    std::string path;
    std::vector<std::string> grants;  // initiators granted this LUN's data
    std::string identity;  // which data it serves (see LunData); empty: what the path names
};

// What the target would serve: tgt's data LUNs (with the grants the record
// holds for them, unless the record knows that LUN with other data) and the
// record's LUNs tgt does not have yet. A LUN tgt serves that the record does
// not know stands for data of its own, granted to nobody.
std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned);

// Which data a recorded LUN serves: the identity it was made with, or for
// records of older versions what its path names now.
std::string LunData(const LunRecord& lun);

// Empty when every entry of `acl` reaches only data granted to it; else which
// entry would reach which LUN. An ACL entry with no grant at all (an address,
// or a name bound by hand) reaches everything without a grant.
std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl);

}  // namespace scsitarget
}  // namespace ksso
