/*
 * Edits a target's record for granting, revoking and moving a LUN's grant, and words the errors
 * that go with it. Apart from SaveRevocation, the edits stay in memory until the caller saves
 * them. Moving a final grant from A to B takes the record from grants {A} to grants {A} with B
 * pending (ClaimMoveDestination), then to grants {B} (MovedGrant), or back to {A} alone
 * (MoveUndone).
 */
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

// The result refers into the caller's record, so edits through it change that record.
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
    // While another grant remains, the holder stays as it was.
    if (l.grants.empty())
        l.holder = holder;
}

void SaveRevocation(RecordStore& store, const TargetRecord& record, int lun,
                    const std::string& initiator) {
    try {
        store.save(record);
    } catch (const Failure& f) {
        // unmapHost settles the service only after this save, so a failure here leaves the
        // initiator's access there unchanged.
        throw Failure(f.code(), std::string(f.what()) + "; the grant of " +
                                    LunOf(lun, record.name) + " to " + Shown(initiator) +
                                    " was not revoked; make room for the record and repeat");
    }
}

TargetRecord MovedGrant(const TargetRecord& planned, int lun, const std::string& source,
                        const std::string& destination) {
    // Copied before ClaimMoveDestination marks the destination pending, so that entry is not
    // carried into the finished move.
    TargetRecord moved = planned;
    LunRecord& m = *moved.lun(lun);
    EraseName(m.grants, source);
    if (!m.grantedTo(destination))
        m.grants.push_back(destination);
    m.holder.clear();
    return moved;
}

TargetRecord HeldGrantMoved(const TargetRecord& planned, int lun, const std::string& source,
                            const std::string& destination) {
    TargetRecord moved = planned;
    LunRecord& m = *moved.lun(lun);
    // The grant stays pending and the holder is kept, so it still depends on the requests that
    // made it.
    EraseName(m.pendingGrants, source);
    if (!m.grantedTo(destination) && std::find(m.pendingGrants.begin(), m.pendingGrants.end(),
                                               destination) == m.pendingGrants.end())
        m.pendingGrants.push_back(destination);
    return moved;
}

bool ClaimMoveDestination(LunRecord& l, const std::string& destination, const std::string& holder) {
    // On false the record is unchanged, and remapHost skips the save before the move.
    if (l.grantedTo(destination))
        return false;
    l.pendingGrants.push_back(destination);
    l.holder = holder;
    return true;
}

TargetRecord MoveUndone(const TargetRecord& record, int lun) {
    TargetRecord undone = record;
    // Clears every pending grant, so it cannot undo the move of a pending source; remapHost
    // restores its earlier copy for that.
    undone.lun(lun)->pendingGrants.clear();
    undone.lun(lun)->holder.clear();
    return undone;
}

Failure MoveFailed(const Failure& f, int lun, const std::string& target,
                   const std::string& destination, const std::string& left) {
    return Failure(f.code(), "moving the grant of " + LunOf(lun, target) + " to " +
                                 Shown(destination) + " failed: " + f.what() + "; " + left);
}

}  // namespace scsitarget
}  // namespace ksso
