// Bringing the service in line with a target's record: what dead clients
// left is finished or undone (core/Settle.h), and the service is brought to
// what the settled record holds. The engine decides what becomes of the
// target; the driver carries out the service's steps.
#pragma once

#include <set>
#include <string>

#include "scsitarget/core/Engine.h"
#include "scsitarget/core/Ownership.h"
#include "scsitarget/core/Settle.h"

namespace ksso {
namespace scsitarget {

template <class Driver>
template <class Target>
void Engine<Driver>::settle(Target& t, const std::set<std::string>& withdrawn) {
    const TargetRecord before = *t.record;
    SettledRecord s = Settle(before, [&](const std::string& token) { return alive(token); });
    TargetRecord nothing = before;
    nothing.luns.clear();
    const TargetRecord& kept = s.targetStays ? s.record : nothing;
    if (!driver().inService(t)) {
        driver().dropObjects(before, kept);
        if (!s.targetStays) {
            log_->info("removed the record of " + Shown(t.name) + ", which " + Driver::kService +
                       " does not have: " + WhyTargetGoes(before));
            store_.remove(t.name);
            t.record.reset();
        } else if (FormatRecord(s.record) != FormatRecord(before)) {
            for (const LunRecord& l : before.luns)
                if (s.record.lun(l.number) == nullptr)
                    log_->info("dropped LUN " + std::to_string(l.number) + " of " + Shown(t.name) +
                               " (" + Driver::kService +
                               " does not have the target now) from its record: " + WhyLunGoes(l));
            store_.save(s.record);
            t.record = s.record;
        }
        return;
    }
    // What is not ours is never changed or deleted: a target holding it is
    // never deleted whole, and nothing is added to it.
    const bool foreign = driver().findForeign(t, before);
    if (!s.targetStays) {
        switch (core::HowToRemove(driver().lookedAtInThisCall(t), foreign)) {
            case core::Removal::LookFirst:
                // A cache said where the target is; only a look proves it.
                driver().relook(t);
                settle(t, withdrawn);
                return;
            case core::Removal::WholeTarget:
                log_->info("deleting the target " + Shown(t.name) + driver().at(t) + " from " +
                           Driver::kService + ": " + WhyTargetGoes(before));
                driver().removeWhole(t);
                driver().dropObjects(before, kept);
                store_.remove(t.name);
                t.record.reset();
                driver().released(t, before);
                return;
            case core::Removal::OneByOne:
                break;
        }
        // Our grants end and our LUNs go, one by one; the target stays with
        // what is not ours, and our record of it goes.
        driver().leaveOurs(t, before, withdrawn);
        driver().dropObjects(before, kept);
        store_.remove(t.name);
        store_.dropMark(t.name);
        store_.setLeftToOthers(t.name, true);
        t.record.reset();
        driver().released(t, before);
        log_->warning("left the target " + Shown(t.name) + driver().at(t) + " in " +
                      Driver::kService + ": it holds " + driver().foreignWords(t) +
                      ", which this backend did not make, so only its own LUNs and grants were "
                      "removed and its record was dropped (" +
                      WhyTargetGoes(before) + "); " + driver().removalHint(t));
        return;
    }
    driver().converge(t, before, s.record, withdrawn);
    if (FormatRecord(s.record) != FormatRecord(before))
        store_.save(s.record);
    t.record = s.record;
    driver().released(t, before);
}

}  // namespace scsitarget
}  // namespace ksso
