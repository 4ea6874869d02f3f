// At the service start: bringing back the exports a restarted tgtd has
// forgotten (tgtd keeps nothing across a restart, our records do), and
// settling every other target we keep records of.
#include <algorithm>

#include "scsitarget/core/Restore.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/Exposure.h"
#include "scsitarget/tgt/TgtBackend.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

// What tgt cannot take of a recorded LUN beyond what every service refuses.
std::string TgtRestoreProblem(const LunRecord& l) {
    return ConfValueProblem("backing path", l.path);
}

}  // namespace

std::string TgtBackend::restoreMissing(std::vector<ShownTarget>& all) {
    StartReport report(*log_);
    std::vector<std::string> damaged;
    std::vector<TargetRecord> records = store_.loadAll(damaged);
    report.damaged(damaged);
    for (const TargetRecord& record : records) {
        if (FindTarget(all, record.name) != nullptr) {
            Target t;
            t.name = record.name;
            t.record = record;
            t.all = std::move(all);
            t.shown = FindTarget(t.all, record.name);
            try {
                settle(t);
                // Just matched by name: later requests go by the mark. Through
                // tgtadm that costs a run per target, so requests mark lazily.
                if (t.record && t.shown != nullptr && tgtadm_.direct())
                    mark(t.name, t.shown->tid);
                if (t.record && !t.foreign.empty())
                    report.trouble(
                        "tgt's target " + Shown(t.name) + " serves " +
                        core::DescribeLuns(t.foreign) +
                        ", which this backend did not make; they are left alone, and no LUN "
                        "or grant is added to the target");
            } catch (const Failure& f) {
                report.trouble(f.code(), f.what());
            }
            all = std::move(t.all);
            continue;
        }
        SettledRecord settled =
            Settle(record, [&](const std::string& token) { return alive(token); });
        if (!settled.targetStays) {
            store_.remove(record.name);
            if (!record.luns.empty())
                report.action("removed the record of " + Shown(record.name) +
                              ", which an interrupted request left without a LUN in use");
            else
                log_->info("service start: removed the record of the empty target " +
                           Shown(record.name) +
                           ", which tgtd did not have: " + WhyTargetGoes(record));
            continue;
        }
        // Only what successful requests set up comes back.
        std::optional<TargetRecord> comesBack =
            KeptForRestore(settled.record, TgtRestoreProblem, store_, report);
        if (!comesBack)
            continue;
        TargetRecord& kept = *comesBack;
        std::optional<int> tid;
        try {
            // A grant made with CHAP comes back with its accounts from
            // chap.ini, never without: one chap.ini no longer gives an
            // account is dropped. A chap.ini that cannot be read fails the
            // target's restore, and its record is kept for the next start.
            std::vector<config::ChapCredentials> chap;
            for (const std::string& initiator : kept.chapInitiators()) {
                config::ChapCredentials c = chapFor(initiator);
                if (c.enabled()) {
                    chap.push_back(c);
                    continue;
                }
                for (LunRecord& l : kept.luns) {
                    l.grants.erase(std::remove(l.grants.begin(), l.grants.end(), initiator),
                                   l.grants.end());
                    l.setChap(initiator, false);
                }
                log_->error("service start: the grants of " + Shown(record.name) + " to " +
                            Shown(initiator) +
                            " were made with CHAP, and chap.ini gives that initiator no account "
                            "now (" +
                            (c.origin.empty() ? std::string("no section applies") : c.origin) +
                            "), so they are not restored without CHAP and were dropped from "
                            "tgt's ACL and the record; give it an account in chap.ini and map it "
                            "again");
            }
            if (std::string why = UngrantedReach(Exposure(ShownTarget{}, kept), kept.initiators());
                !why.empty())
                throw Failure(kWouldWidenAccess, why);
            tid = createTarget(record.name, all, true);
            if (!tid)
                throw Failure(kExists, "another target of that name appeared in tgt");
            ShownTarget made;
            made.tid = *tid;
            made.name = record.name;
            all.push_back(made);
            for (const LunRecord& l : kept.luns) {
                tgtadm_.newLun(*tid, l.number, l.path);
                tgtadm_.setLunSerial(*tid, l.number, l.serial);
                setDeviceId(*tid, l);
            }
            // The accounts before the names.
            for (const config::ChapCredentials& c : chap)
                bindChap(*tid, record.name, c);
            for (const std::string& initiator : kept.initiators())
                tgtadm_.bind(*tid, initiator);
            if (FormatRecord(kept) != FormatRecord(record))
                store_.save(kept);
            log_->info("service start: restored the target " + Shown(record.name) + " (tid " +
                       std::to_string(*tid) + "), which tgtd did not have: " + Contents(kept));
            report.noted("restored " + Shown(record.name));
        } catch (const Failure& f) {
            // All or nothing per target, so the next start tries it again.
            std::string left = "; its record is kept for the next service start";
            if (tid) {
                try {
                    tgtadm_.deleteTarget(*tid);
                } catch (const Failure& g) {
                    left = "; a partial target is left in tgt (tid " + std::to_string(*tid) + ", " +
                           g.what() + ")";
                }
            }
            report.trouble(f.code(),
                           "could not restore " + Shown(record.name) + ": " + f.what() + left);
        }
    }
    return report.answer();
}

}  // namespace scsitarget
}  // namespace ksso
