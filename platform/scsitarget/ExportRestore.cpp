// At the service start: bringing back the exports a restarted tgtd has
// forgotten (tgtd keeps nothing across a restart, our records do), and
// settling every other target we keep records of.
#include <algorithm>

#include "scsitarget/AccessRule.h"
#include "scsitarget/BackingStore.h"
#include "scsitarget/Settle.h"
#include "scsitarget/TgtBackend.h"
#include "scsitarget/TgtConf.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : "; ") + p;
    return s;
}

// Why a recorded LUN cannot come back; empty when it can.
std::string RestoreProblem(const LunRecord& l) {
    if (std::string problem = BackingPathProblem(l.path); !problem.empty())
        return problem;
    if (std::string problem = ConfValueProblem("backing path", l.path); !problem.empty())
        return problem;
    // tgt would open whatever the path names now; the grants were for the
    // data it named when the LUN was made.
    if (LunData(l) != BackingIdentity(l.path))
        return "the backing path " + Shown(l.path) +
               " now names other data than the LUN was made with (replaced since)";
    return std::string();
}

// What a restored target holds, for the log: "LUN 1 (serial S, backed by P,
// granted to 'A')".
std::string Contents(const TargetRecord& record) {
    std::vector<std::string> luns;
    for (const LunRecord& l : record.luns) {
        std::string granted;
        for (const std::string& g : l.grants)
            granted += (granted.empty() ? ", granted to " : ", ") + Shown(g);
        luns.push_back("LUN " + std::to_string(l.number) + " (serial " + Shown(l.serial) +
                       ", backed by " + Shown(l.path) + granted + ")");
    }
    std::string s;
    for (const std::string& l : luns)
        s += (s.empty() ? "" : ", ") + l;
    return s.empty() ? "no LUN yet" : s;
}

}  // namespace

// Each action is logged at info and each problem at warning as it happens;
// the answer (or the failure) sums them up for the caller.
std::string TgtBackend::restoreMissing(std::vector<ShownTarget>& all) {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    int firstCode = 0;
    const auto action = [&](const std::string& text) {
        log_->info("service start: " + text);
        notes.push_back(text);
    };
    const auto trouble = [&](const std::string& text) {
        log_->warning("service start: " + text);
        problems.push_back(text);
    };
    std::vector<TargetRecord> records = store_.loadAll(problems);
    for (const std::string& damaged : problems)
        log_->warning("service start: " + damaged);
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
                    trouble("tgt's target " + Shown(t.name) + " serves " +
                            core::DescribeLuns(t.foreign) +
                            ", which this backend did not make; they are left alone, and no LUN "
                            "or grant is added to the target");
            } catch (const Failure& f) {
                if (firstCode == 0)
                    firstCode = f.code();
                trouble(f.what());
            }
            all = std::move(t.all);
            continue;
        }
        SettledRecord settled =
            Settle(record, [&](const std::string& token) { return alive(token); });
        if (!settled.targetStays) {
            store_.remove(record.name);
            if (!record.luns.empty())
                action("removed the record of " + Shown(record.name) +
                       ", which an interrupted request left without a LUN in use");
            else
                log_->info("service start: removed the record of the empty target " +
                           Shown(record.name) +
                           ", which tgtd did not have: " + WhyTargetGoes(record));
            continue;
        }
        // Only what successful requests set up comes back.
        TargetRecord kept = settled.record;
        for (LunRecord& l : kept.luns)
            l.pendingGrants.clear();
        for (const LunRecord& l : settled.record.luns) {
            if (std::string problem = RestoreProblem(l); !problem.empty()) {
                kept.removeLun(l.number);
                action("dropped LUN " + std::to_string(l.number) + " of " + Shown(record.name) +
                       ": " + problem);
            }
        }
        if (kept.luns.empty() && !settled.record.luns.empty()) {
            store_.remove(record.name);
            action("dropped the target " + Shown(record.name));
            continue;
        }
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
            notes.push_back("restored " + Shown(record.name));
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
            if (firstCode == 0)
                firstCode = f.code();
            trouble("could not restore " + Shown(record.name) + ": " + f.what() + left);
        }
    }
    if (!problems.empty())
        throw Failure(firstCode != 0 ? firstCode : kIoError,
                      Joined(problems) + (notes.empty() ? "" : "; also " + Joined(notes)));
    return Joined(notes);
}

}  // namespace scsitarget
}  // namespace ksso
