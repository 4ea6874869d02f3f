// The record's side of a grant and its revocation, the same for every
// service: which LUN may be granted, and how a revocation is written ahead of
// the service's change.
#pragma once

#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// "LUN 3 of 'iqn...'"
std::string LunOf(int lun, const std::string& target);

void EraseName(std::vector<std::string>& names, const std::string& name);

// The LUN must be one we created and the service still serves (`served`);
// `service` names it in the refusal ("tgt", "the kernel's target").
LunRecord& ServedLun(TargetRecord& record, int lun, bool served, const std::string& service);

// Takes the initiator's grant, final or pending, out of the LUN's record. A LUN
// granted to nobody then stays for this client's DeleteLun (`holder`), and
// goes with the next request once this client is gone.
void RevokeInRecord(LunRecord& l, const std::string& initiator, const std::string& holder);

// Written before the service is changed: a revocation is never undone, not
// even by a restore after a crash half-way, and a record that cannot be
// written (a full disk) leaves the grant as it was.
void SaveRevocation(RecordStore& store, const TargetRecord& record, int lun,
                    const std::string& initiator);

// The record once the LUN's grant has moved from `source` to `destination`:
// final for the destination, claimed by no client.
TargetRecord MovedGrant(const TargetRecord& planned, int lun, const std::string& source,
                        const std::string& destination);
// The same for a grant still pending, this client's (`planned`'s holder):
// the destination's grant takes the source's place, pending as it was.
TargetRecord HeldGrantMoved(const TargetRecord& planned, int lun, const std::string& source,
                            const std::string& destination);
// The destination's grant is this client's (`holder`) until the source's
// access has ended: killed before that, the move is undone by the next
// request. False when the destination holds the grant already.
bool ClaimMoveDestination(LunRecord& l, const std::string& destination, const std::string& holder);
// A move that failed, back to the source alone: the pending grant goes.
TargetRecord MoveUndone(const TargetRecord& record, int lun);
// The answer of a failed move; `left` says where the grant stays.
Failure MoveFailed(const Failure& f, int lun, const std::string& target,
                   const std::string& destination, const std::string& left);

}  // namespace scsitarget
}  // namespace ksso
