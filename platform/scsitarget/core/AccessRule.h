// A service that grants a whole target to an initiator (tgt), while each grant
// we are asked for is per LUN, may only have a target set up so that whoever
// its ACL admits reaches no data beyond what was granted to it.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scsitarget/core/TargetRecord.h"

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

// Which data a recorded LUN serves: the identity it was made with, or for
// records of older versions what its path names now.
std::string LunData(const LunRecord& lun);

// Empty when every entry of `acl` reaches only data granted to it; else which
// entry would reach which LUN. An ACL entry with no grant at all (an address,
// or a name bound by hand) reaches everything without a grant.
std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl);

}  // namespace scsitarget
}  // namespace ksso
