// The record's side of deleting a LUN or a target, the same for every
// service: what is written before the service is changed, so that a request
// killed half-way is carried through by the next, and what a failure after
// that leaves.
#pragma once

#include <set>
#include <string>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// Marks the LUN for deletion and takes its grants, final and pending, with it;
// answers the initiators that lose them. The target left with no other LUN
// stays for this client's DeleteTarget (`holder` claims it).
std::set<std::string> MarkLunDeleting(TargetRecord& record, LunRecord& l,
                                      const std::string& holder);
// The record marked for the target's deletion, written before the service is
// changed.
TargetRecord MarkTargetDeleting(RecordStore& store, const TargetRecord& record);
// The LUN was marked, but the service's change failed.
Failure LunDeletionLeft(const Failure& f, int lun, const std::string& target);
// The target was marked, but the service's change failed.
Failure TargetDeletionLeft(const Failure& f, const std::string& target);

}  // namespace scsitarget
}  // namespace ksso
