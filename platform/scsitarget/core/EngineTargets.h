// Adding and deleting targets.
#pragma once

#include <algorithm>

#include "scsitarget/core/Deletion.h"
#include "scsitarget/core/Engine.h"
#include "scsitarget/core/Settle.h"

namespace ksso {
namespace scsitarget {

template <class Driver>
void Engine<Driver>::addTarget(const std::string& name, const std::string& alias) {
    driver().requireTargetName(name);
    if (!alias.empty())
        throw Failure(kInvalidRequest, "a target alias (" + Shown(alias) +
                                           ") cannot be set on this service; nothing was changed");
    driver().carryOut(name, [&] {
        typename Driver::Target t = driver().lookUpIfRecorded(name);
        if (t.record && !t.record->luns.empty())
            throw Failure(kExists, "the target " + Shown(name) + " already exists, with " +
                                       std::to_string(t.record->luns.size()) +
                                       " LUN(s); nothing was changed");
        const bool fresh = !t.record;
        if (fresh && driver().inService(t) && !driver().untouched(t))
            throw Failure(kExists, driver().describe(t) +
                                       " already exists with LUNs, ACL entries or sessions that "
                                       "this backend keeps no record of; nothing was changed");
        if (t.record) {
            requireOnlyOurs(t, "adding the target again");
            // Recorded and empty: added by another request that is still under
            // way (it keeps its claim), or a retry of ours.
            TargetRecord record = *t.record;
            if (std::find(record.holders.begin(), record.holders.end(), store_.holder()) ==
                record.holders.end()) {
                record.holders.push_back(store_.holder());
                store_.save(record);
                t.record = record;
            }
            if (driver().complete(t))
                return;
        } else {
            // Written first: whatever happens from here on, the record tells
            // the next request what to finish or undo.
            TargetRecord record(name);
            record.holders.push_back(store_.holder());
            store_.save(record);
            t.record = record;
            store_.setLeftToOthers(name, false);
            if (driver().inService(t))
                log_->info("took over " + driver().describe(t) +
                           ", which had no record: it has no LUN, ACL entry or session");
        }
        bool made = false;
        try {
            made = driver().makeTarget(t);
        } catch (const Failure& f) {
            try {
                driver().relook(t);
                if (fresh && !driver().inService(t))
                    store_.remove(name);
            } catch (const Failure&) {
                // The next request settles it: the record is ours and empty.
            }
            throw Failure(f.code(),
                          std::string(f.what()) + "; the target " + Shown(name) + " was not added");
        }
        if (made)
            return;
        // The service has a target of that name that the look had not shown.
        driver().relook(t);
        if (driver().inService(t) && driver().untouched(t)) {
            // Empty and unreachable, left by an interrupted add: taking it
            // over exposes nothing.
            log_->info("took over " + driver().describe(t) +
                       ", which had no record: it has no LUN, ACL entry or session");
            return;
        }
        if (fresh)
            store_.remove(name);
        throw Failure(kExists, driver().describe(t) +
                                   " already exists with LUNs, ACL entries or sessions that this "
                                   "backend keeps no record of; nothing was changed");
    });
}

template <class Driver>
void Engine<Driver>::deleteTarget(const std::string& name) {
    driver().requireTargetName(name);
    driver().carryOut(name, [&] {
        typename Driver::Target t = driver().lookUp(name, Need::Access);
        if (!t.record && (!driver().inService(t) || store_.leftToOthers(name)))
            return;  // already gone, or left to what is not ours
        if (!t.record)
            requireManaged(t);  // throws: not ours
        // A hardware snapshot's target is shared by every mount host that
        // mapped the device, and each one's unmap ends with this request: the
        // target goes with the last grant, and the others' LUNs stay
        // meanwhile. Only the LUNs the service serves count; while it lacks
        // the target, every recorded LUN does, since the service start brings
        // it back.
        const bool inService = driver().inService(t);
        const HeldLuns inUse = WhatHoldsTheTarget(*t.record, store_.holder(), [&](int n) {
            return !inService || driver().servesData(t, n);
        });
        if (!inUse.settingUp.empty())
            throw Failure(kBusy, "the target " + Shown(name) + " still holds " + inUse.all() +
                                     "; the target was left in place");
        if (!inUse.granted.empty()) {
            // Released for this client: its claim goes, the grants keep the
            // target until the last of them is revoked. A grant still being
            // made keeps its holder: it is final or withdrawn when that
            // holder's requests end.
            TargetRecord released = *t.record;
            std::vector<std::string>& holders = released.holders;
            holders.erase(std::remove(holders.begin(), holders.end(), store_.holder()),
                          holders.end());
            for (LunRecord& l : released.luns)
                if (l.holder == store_.holder() && !l.grants.empty() && l.pendingGrants.empty())
                    l.holder.clear();
            if (FormatRecord(released) != FormatRecord(*t.record))
                store_.save(released);
            log_->info("the target " + Shown(name) +
                       " stays for the other grants it still holds (" + inUse.granted + ")" +
                       (inService ? std::string()
                                  : " (" + std::string(Driver::kService) +
                                        " does not have it now; the service start brings it "
                                        "back)") +
                       "; it goes with the last of them");
            return;
        }
        if (!inService) {
            store_.remove(name);
            return;
        }
        // Written first, so that a request killed half-way is carried through
        // by the next one instead of leaving the target offline.
        t.record = MarkTargetDeleting(store_, *t.record);
        try {
            driver().settle(t);
        } catch (const Contradicted&) {
            throw;
        } catch (const Failure& f) {
            throw TargetDeletionLeft(f, name);
        }
    });
}

}  // namespace scsitarget
}  // namespace ksso
