/*
 * Finds an initiator that, admitted to a whole target, would see data it has no grant for. LUNs
 * are compared by the data they serve, not by number or path, so a grant for one LUN also covers
 * another on the same file or device.
 */
#include "scsitarget/core/AccessRule.h"

#include <algorithm>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

std::string LunData(const LunRecord& lun) {
    return lun.identity.empty() ? BackingIdentity(lun.path) : lun.identity;
}

std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl) {
    std::vector<std::string> data;
    for (const ExposedLun& l : luns)
        data.push_back(l.identity.empty() ? BackingIdentity(l.path) : l.identity);
    for (const std::string& entry : acl) {
        // With LUNs 1 and 2 on one disk and LUN 1 alone granted to this entry, the set holds that
        // disk's identity and LUN 2 passes too; LUN 3 on another disk is reported.
        std::set<std::string> granted;
        for (size_t i = 0; i < luns.size(); ++i)
            if (std::find(luns[i].grants.begin(), luns[i].grants.end(), entry) !=
                luns[i].grants.end())
                granted.insert(data[i]);
        for (size_t i = 0; i < luns.size(); ++i) {
            const ExposedLun& l = luns[i];
            if (granted.count(data[i]) == 0)
                return Shown(entry) + " would reach LUN " + std::to_string(l.number) + " (" +
                       Shown(l.path) +
                       ") without a grant for its data, since tgt admits an initiator to every "
                       "LUN of a target";
        }
    }
    return std::string();
}

}  // namespace scsitarget
}  // namespace ksso
