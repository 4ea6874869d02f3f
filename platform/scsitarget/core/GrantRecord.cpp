#include "scsitarget/core/GrantRecord.h"

#include <algorithm>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

std::string LunOf(int lun, const std::string& target) {
    return "LUN " + std::to_string(lun) + " of " + Shown(target);
}

void EraseName(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

LunRecord& ServedLun(TargetRecord& record, int lun, bool served, const std::string& service) {
    LunRecord* r = record.lun(lun);
    if (!served)
        throw Failure(kNotFound, LunOf(lun, record.name) + " does not exist in " + service +
                                     (r != nullptr ? " although it is recorded" : "") +
                                     "; nothing was changed");
    if (r == nullptr)
        throw Failure(kNotManaged, LunOf(lun, record.name) +
                                       " was not created by this backend (no record of it); "
                                       "nothing was changed");
    return *r;
}

void RevokeInRecord(LunRecord& l, const std::string& initiator, const std::string& holder) {
    EraseName(l.grants, initiator);
    EraseName(l.pendingGrants, initiator);
    if (l.grants.empty())
        l.holder = holder;
}

void SaveRevocation(RecordStore& store, const TargetRecord& record, int lun,
                    const std::string& initiator) {
    try {
        store.save(record);
    } catch (const Failure& f) {
        throw Failure(f.code(), std::string(f.what()) + "; the grant of " +
                                    LunOf(lun, record.name) + " to " + Shown(initiator) +
                                    " was not revoked; make room for the record and repeat");
    }
}

}  // namespace scsitarget
}  // namespace ksso
