#include "scsitarget/AccessRule.h"

#include <algorithm>
#include <map>

#include "scsitarget/BackingStore.h"
#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {

std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned) {
    std::vector<ExposedLun> luns;
    for (const ShownLun* s : shown.dataLuns()) {
        ExposedLun e{s->number, s->path, {}};
        const LunRecord* r = planned.lun(s->number);
        if (r != nullptr && BackingIdentity(r->path) == BackingIdentity(s->path))
            e.grants = r->grants;
        luns.push_back(std::move(e));
    }
    for (const LunRecord& r : planned.luns)
        if (shown.lun(r.number) == nullptr)
            luns.push_back(ExposedLun{r.number, r.path, r.grants});
    return luns;
}

std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl) {
    std::vector<std::string> identities;
    for (const ExposedLun& l : luns)
        identities.push_back(BackingIdentity(l.path));
    for (const std::string& entry : acl) {
        std::set<std::string> granted;
        for (size_t i = 0; i < luns.size(); ++i)
            if (std::find(luns[i].grants.begin(), luns[i].grants.end(), entry) !=
                luns[i].grants.end())
                granted.insert(identities[i]);
        for (size_t i = 0; i < luns.size(); ++i) {
            if (granted.count(identities[i]) == 0)
                return Shown(entry) + " would reach LUN " + std::to_string(luns[i].number) + " (" +
                       Shown(luns[i].path) +
                       ") without a grant for its data, since tgt admits an initiator to every "
                       "LUN of a target";
        }
    }
    return std::string();
}

}  // namespace scsitarget
}  // namespace ksso
