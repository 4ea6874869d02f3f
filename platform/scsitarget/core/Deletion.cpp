/*
 * Prepares deletions in the record and words the failures that may follow. MarkLunDeleting changes
 * the record in memory, so its caller has to save it before changing the service, while
 * MarkTargetDeleting saves its own copy. The failure helpers keep the original code.
 */
#include "scsitarget/core/Deletion.h"

#include <algorithm>
#include <vector>

namespace ksso {
namespace scsitarget {

std::set<std::string> MarkLunDeleting(TargetRecord& record, LunRecord& l,
                                      const std::string& holder) {
    // Set before the search below, which must count this LUN as going; l therefore has to be an
    // element of record.luns, not a copy.
    l.state = LunState::Deleting;
    std::set<std::string> withdrawn(l.grants.begin(), l.grants.end());
    withdrawn.insert(l.pendingGrants.begin(), l.pendingGrants.end());
    l.grants.clear();
    l.pendingGrants.clear();
    const bool last = std::none_of(record.luns.begin(), record.luns.end(), [](const LunRecord& r) {
        return r.state != LunState::Deleting;
    });
    std::vector<std::string>& holders = record.holders;
    if (last && std::find(holders.begin(), holders.end(), holder) == holders.end())
        holders.push_back(holder);
    return withdrawn;
}

TargetRecord MarkTargetDeleting(RecordStore& store, const TargetRecord& record) {
    // Marking a copy leaves the caller's record unmarked if the save throws.
    TargetRecord going = record;
    going.deleting = true;
    store.save(going);
    return going;
}

Failure LunDeletionLeft(const Failure& f, int lun, const std::string& target) {
    return Failure(f.code(), "LUN " + std::to_string(lun) + " of " + Shown(target) +
                                 " is marked for deletion, but: " + f.what() +
                                 "; the next request finishes it");
}

Failure TargetDeletionLeft(const Failure& f, const std::string& target) {
    return Failure(f.code(), std::string(f.what()) + "; the target " + Shown(target) +
                                 " is marked for deletion, which the next request finishes");
}

}  // namespace scsitarget
}  // namespace ksso
