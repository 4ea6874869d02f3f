#include "scsitarget/tgt/Exposure.h"

#include "scsitarget/core/BackingStore.h"

namespace ksso {
namespace scsitarget {
namespace {

std::vector<std::string> AllGrants(const LunRecord& r) {
    std::vector<std::string> all = r.grants;
    all.insert(all.end(), r.pendingGrants.begin(), r.pendingGrants.end());
    return all;
}

}  // namespace

std::vector<ExposedLun> Exposure(const ShownTarget& shown, const TargetRecord& planned) {
    std::vector<ExposedLun> luns;
    for (const ShownLun* s : shown.dataLuns()) {
        // Unknown to the record: data of its own, whatever its path names.
        ExposedLun e(s->number, s->path, {},
                     "tgt:" + std::to_string(shown.tid) + ":" + std::to_string(s->number));
        const LunRecord* r = planned.lun(s->number);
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

}  // namespace scsitarget
}  // namespace ksso
