/*
 * Compares whom a target's ACL admits with whose grants cover the data it serves. Exposure merges
 * the LUNs tgt shows with those only the record holds, giving each a grant list and a data
 * identity; UngrantedReach then tests each ACL entry against that list. Grants count by data, not
 * by LUN number, so two LUNs with one identity share them.
 */
#include "scsitarget/AccessRule.h"

#include <algorithm>

#include "scsitarget/BackingStore.h"
#include "scsitarget/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

// Grants still pending count like those in effect.
std::vector<std::string> AllGrants(const LunRecord& r) {
    std::vector<std::string> all = r.grants;
    all.insert(all.end(), r.pendingGrants.begin(), r.pendingGrants.end());
    return all;
}

}  // namespace

std::string LunData(const LunRecord& lun) {
    return lun.identity.empty() ? BackingIdentity(lun.path) : lun.identity;
}

std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned) {
    std::vector<ExposedLun> luns;
    for (const ShownLun* s : shown.dataLuns()) {
        // Unknown to the record: data of its own, whatever its path names.
        ExposedLun e(s->number, s->path, {},
                     "tgt:" + std::to_string(shown.tid) + ":" + std::to_string(s->number));
        const LunRecord* r = planned.lun(s->number);
        // The record's grants apply only when number and path both agree; otherwise the LUN keeps
        // its own identity, such as "tgt:3:1" for LUN 1 of tid 3, and no grants.
        if (r != nullptr && SamePath(r->path, s->path)) {
            e.grants = AllGrants(*r);
            e.identity = LunData(*r);
        }
        luns.push_back(std::move(e));
    }
    for (const LunRecord& r : planned.luns)
        if (shown.lun(r.number) == nullptr)
            luns.push_back(ExposedLun{r.number, r.path, AllGrants(r), LunData(r)});
    return luns;
}

std::string UngrantedReach(const std::vector<ExposedLun>& luns, const std::set<std::string>& acl) {
    std::vector<std::string> data;
    for (const ExposedLun& l : luns)
        data.push_back(l.identity.empty() ? BackingIdentity(l.path) : l.identity);
    for (const std::string& entry : acl) {
        // If an entry is granted LUN 1 only, and LUN 2 shows the same inode, both pass; LUN 3 with
        // other data is reported.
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
