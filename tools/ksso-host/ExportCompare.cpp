// The one comparison behind ksso-host list: each record, settled as the next
// request would settle it, against the facts a target service reports.
#include <algorithm>
#include <map>
#include <set>

#include "ExportFacts.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settle.h"

namespace ksso {
namespace harness {
namespace {

using scsitarget::LunRecord;
using scsitarget::TargetRecord;

std::string Q(const std::string& text) {
    return scsitarget::Shown(text);
}

// An empty head matches nothing, so an empty name prefix does not turn every target of the service
// into one of ours.
bool StartsWith(const std::string& s, const std::string& head) {
    return !head.empty() && s.compare(0, head.size(), head) == 0;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Judges one target per call of target() and appends its row and its findings to the view it was
// given. It holds references only, so the records, the service and the view must outlive it.
class Comparison {
public:
    Comparison(const RecordedExports& in, const TargetService& service, ExportView& out)
        : in_(in), service_(service), out_(out) {}

    // Either pointer may be null but not both: a name gets here from a record or from the service,
    // and the null tests below rely on that. Past those tests both sides exist and can be
    // compared.
    void target(const std::string& name, const TargetRecord* record, const ObservedTarget* seen) {
        // The row goes in before any judgement, so a target that is busy or one-sided and returns
        // early is still listed.
        out_.targets.push_back(Listed(name, record, seen));
        if (out_.targets.back().busy)
            return;  // what it shows now is the running request's business
        if (record == nullptr)
            return add("unrecorded-target", name, service_.unrecorded(*seen));
        if (seen == nullptr)
            return missing(*record);
        // This reports as well as answers, so it runs before the record is settled: foreign pieces
        // are named even when the target itself turns out to be a leftover.
        const bool foreign = foreignPieces(*record, *seen);
        const scsitarget::SettledRecord settled = scsitarget::Settle(*record, in_.alive);
        if (!settled.targetStays) {
            if (!foreign)
                add("leftover-target", name,
                    service_.target(*seen) +
                        " is left from a request that did not finish (marked for deletion, or "
                        "without a LUN in use): the next plug-in request deletes it");
            // Beside what is not ours tgt's target stays: the next request
            // takes away only our LUNs and the access of our grants.
            else if (const WholeTargetAccess* whole = service_.wholeTarget()) {
                // Only a service with whole-target access is judged further here. The last
                // argument says that our LUNs go, which narrows the access findings to initiators
                // of our own record.
                luns(*record, settled.record, *seen);
                wholeTargetAccess(*whole, *record, settled.record, *seen, true);
            }
            return;
        }
        luns(*record, settled.record, *seen);
        if (const WholeTargetAccess* whole = service_.wholeTarget())
            wholeTargetAccess(*whole, *record, settled.record, *seen, false);
        else if (const PerLunAccess* perLun = service_.perLun())
            perLunAccess(*perLun, settled.record, *seen);
        service_.moreChecks(*record, out_.inconsistencies);
    }

private:
    ListedTarget Listed(const std::string& name, const TargetRecord* record,
                        const ObservedTarget* seen) const {
        ListedTarget t;
        t.name = name;
        t.recorded = record != nullptr;
        t.busy = record != nullptr && HeldByLiveClient(*record, in_.alive);
        t.present = seen != nullptr;
        std::map<int, ListedLun> luns;
        if (seen != nullptr) {
            t.tid = seen->tid;
            t.acl = seen->admitted;
            // An initiator with two sessions is listed once.
            for (const ObservedSession& s : seen->sessions)
                if (!Has(t.sessions, s.initiator))
                    t.sessions.push_back(s.initiator);
            // Rows are keyed by LUN number, the service's first and the record's second, so the
            // record's row replaces the service's. With LUNs 1 and 2 served and 2 and 3 recorded,
            // row 1 reads "unrecorded", while rows 2 and 3 carry the record's serial, path, state
            // and grants.
            for (const ObservedLun& l : seen->luns)
                luns[l.number] = ListedLun{l.number, l.serial, l.backing, "unrecorded", {}};
        }
        if (record != nullptr)
            for (const LunRecord& l : record->luns)
                luns[l.number] =
                    ListedLun{l.number, l.serial, l.path, LunStateName(l.state), l.grants};
        // The map is ordered by number, which puts the rows in LUN order.
        for (auto& entry : luns)
            t.luns.push_back(std::move(entry.second));
        return t;
    }

    void add(const std::string& kind, const std::string& target, const std::string& text) {
        out_.inconsistencies.push_back({kind, target, text});
    }

    std::string recordFile(const std::string& name) const {
        return in_.recordDir + "/" + name + ".rec";
    }

    // The record is settled here too, because an unfinished request may leave nothing worth
    // keeping: then the record alone is the leftover. Otherwise the count handed to the service is
    // of the LUNs that remain after settling, not of those recorded.
    void missing(const TargetRecord& r) {
        const scsitarget::SettledRecord settled = scsitarget::Settle(r, in_.alive);
        if (!settled.targetStays)
            return add("leftover-record", r.name,
                       "the record " + Q(recordFile(r.name)) +
                           " is left from a request that did not finish, and " +
                           service_.service() +
                           " has no such target: the next plug-in request removes the record");
        add("target-missing", r.name, service_.missingTarget(r.name, settled.record.luns.size()));
    }

    // What another tool made in the target: the plug-in never changes, grants
    // in or deletes it.
    bool foreignPieces(const TargetRecord& r, const ObservedTarget& s) {
        bool found = false;
        for (const ObservedLun& l : s.luns) {
            if (!l.foreign)
                continue;
            found = true;
            // Null when the record has no LUN of this number, and passed on as it is, so a
            // service's foreignLun has to accept null. A foreign LUN 2 is "lun-differs" if the
            // record has a LUN 2, else "foreign-lun".
            const LunRecord* recorded = r.lun(l.number);
            add(recorded == nullptr ? "foreign-lun" : "lun-differs", r.name,
                service_.foreignLun(s, l, recorded, recordFile(r.name)));
        }
        for (const std::string& group : s.foreignGroups) {
            found = true;
            add("foreign-portal-group", r.name, service_.foreignGroup(s, group));
        }
        return found;
    }

    void luns(const TargetRecord& recorded, const TargetRecord& settled, const ObservedTarget& s) {
        // What the settled record keeps of a target nobody is changing is
        // granted to someone.
        for (const LunRecord& l : settled.luns) {
            const ObservedLun* served = s.lun(l.number);
            // A LUN that is served but links to nothing counts as missing, like one that is not
            // served at all. One without grants is passed over.
            if (!l.grants.empty() && (served == nullptr || !served->linked))
                add("lun-missing", s.name, service_.missingLun(s, l));
        }
        // It takes both records to tell a leftover: the LUN is in the recorded one and gone from
        // the settled one, yet still served. Foreign LUNs are left out because foreignPieces has
        // reported them.
        for (const ObservedLun& l : s.luns)
            if (!l.foreign && recorded.lun(l.number) != nullptr && settled.lun(l.number) == nullptr)
                add("leftover-lun", s.name,
                    service_.lun(l) + " of " + service_.ref(s) +
                        " is left from a request that did not finish (no grant holds it): the "
                        "next plug-in request deletes it");
    }

    // As the next request judges it: access no grant justifies reaches our
    // data while the target serves a LUN of ours, whoever else's LUN stands
    // beside it; once only what is not ours is left, or is to be left
    // (`leftToOthers`: our LUNs go), only the access of our own grants is
    // ours to end. Beside what is not ours, a missing entry is not bound
    // again (it would reach that too).
    void wholeTargetAccess(const WholeTargetAccess& words, const TargetRecord& recorded,
                           const TargetRecord& settled, const ObservedTarget& s,
                           bool leftToOthers) {
        const auto any = [&](bool foreign) {
            return std::any_of(s.luns.begin(), s.luns.end(),
                               [&](const ObservedLun& l) { return l.foreign == foreign; });
        };
        // With our LUN 1 beside a foreign LUN 2 this is true; with the foreign LUN alone it is
        // false. A target without LUNs gives true, since nothing foreign stands in it. When our
        // LUNs are to go it is false whatever is served.
        const bool servesOurs = !leftToOthers && (!any(true) || any(false));
        const std::set<std::string> ours = recorded.initiatorsWithPending();
        const std::set<std::string> justified = settled.initiatorsWithPending();
        // An initiator that settling dropped from the record is unjustified either way. One the
        // record never named is reported only while the target serves ours; otherwise its access
        // is taken to belong to the others.
        const auto unjustified = [&](const std::string& initiator) {
            return justified.count(initiator) == 0 && (servesOurs || ours.count(initiator) != 0);
        };
        for (const std::string& entry : s.admitted)
            if (unjustified(entry))
                add("unjustified-acl", s.name, words.unjustifiedEntry(s, entry));
        for (const std::string& initiator : settled.initiators())
            if (!Has(s.admitted, initiator))
                add("missing-acl", s.name, words.missingEntry(s, initiator));
        // Each mapping is judged where the service masks per LUN; here an
        // admitted session reaches the whole target.
        std::set<std::string> reported;
        // The insert comes last in the condition, so only reported initiators enter the set, and
        // one with several unjustified sessions gives a single finding, for its first session.
        for (const ObservedSession& session : s.sessions)
            if (unjustified(session.initiator) && reported.insert(session.initiator).second)
                add("unjustified-session", s.name, words.unjustifiedSession(s, session));
    }

    void perLunAccess(const PerLunAccess& words, const TargetRecord& settled,
                      const ObservedTarget& s) {
        for (const auto& [initiator, mapped] : s.mapped) {
            // An ACL without mappings is a finding even for an initiator that holds a grant; the
            // loop over the settled LUNs may then add the missing mapping.
            if (mapped.empty()) {
                add("unjustified-acl", s.name, words.emptyAcl(s, initiator));
                continue;
            }
            for (const auto& [m, targetLun] : mapped) {
                const LunRecord* l = settled.lun(m);
                // A mapping has to keep the LUN's number. If an initiator granted LUN 2 has its
                // mapped LUN 2 linked to the target's LUN 1, that is unjustified, unless LUN 1 is
                // foreign, and the grant on LUN 2 still counts as unmapped below. A pending grant
                // justifies a mapping as well, since the request may have made it already.
                const bool justified =
                    l != nullptr && targetLun == m &&
                    (l->grantedTo(initiator) || Has(l->pendingGrants, initiator));
                // A mapping of another tool's LUN is that tool's.
                const ObservedLun* served = s.lun(targetLun);
                const bool foreign = served != nullptr && served->foreign;
                if (!justified && !foreign)
                    add("unjustified-acl", s.name, words.unjustifiedMapping(s, initiator, m));
            }
        }
        for (const LunRecord& l : settled.luns) {
            const ObservedLun* served = s.lun(l.number);
            if (served == nullptr || !served->linked || served->foreign)
                continue;  // missing, or another tool's: said already
            // Only grants in effect must have a mapping; a pending one is tolerated above but not
            // demanded here.
            for (const std::string& g : l.grants)
                if (!Maps(s, g, l.number))
                    add("missing-acl", s.name, words.missingMapping(s, l.number, g));
        }
    }

    static bool Maps(const ObservedTarget& s, const std::string& initiator, int lun) {
        auto acl = s.mapped.find(initiator);
        if (acl == s.mapped.end())
            return false;
        auto m = acl->second.find(lun);
        return m != acl->second.end() && m->second == lun;
    }

    const RecordedExports& in_;
    const TargetService& service_;
    ExportView& out_;
};

}  // namespace

// The pointer leads into `luns` and holds only while that vector is unchanged; null when no LUN
// has the number.
const ObservedLun* ObservedTarget::lun(int number) const {
    for (const ObservedLun& l : luns)
        if (l.number == number)
            return &l;
    return nullptr;
}

std::string TargetService::foreignGroup(const ObservedTarget& t, const std::string& group) const {
    return target(t) + " has the portal group " + Q(group) +
           ", which the plug-in never makes: the plug-in neither adds to this target nor grants "
           "in it; remove that portal group if nobody needs it";
}

// By default a service has no checks of its own; one that has them overrides this and appends to
// `found`.
void TargetService::moreChecks(const TargetRecord&, std::vector<Inconsistency>&) const {}

// Joins records and observed targets by name, then judges each name once.
ExportView CompareWithRecords(const RecordedExports& in, const ObservedExports& observed,
                              const TargetService& service) {
    ExportView view;
    view.backend = observed.backend;
    view.otherTargets = observed.otherTargets;
    for (const std::string& problem : in.recordProblems)
        view.inconsistencies.push_back({"unusable-record", "", service.unusableRecord(problem)});
    // Both pointers start as null and lead into `in` and `observed`, which stay unchanged
    // throughout. The map's order makes the view's targets come out by name.
    std::map<std::string, std::pair<const TargetRecord*, const ObservedTarget*>> names;
    // When two records share a name the later one overwrites the earlier, matching
    // RecordedExports::record().
    for (const TargetRecord& r : in.records)
        names[r.name].first = &r;
    for (const ObservedTarget& t : observed.targets) {
        // A recorded target is paired whatever its name; an unrecorded one only if it has our
        // prefix. The rest add to the number the reader had already counted.
        if (names.count(t.name) != 0 || StartsWith(t.name, in.namePrefix))
            names[t.name].second = &t;
        else
            ++view.otherTargets;
    }
    Comparison comparison(in, service, view);
    for (const auto& [name, pair] : names)
        comparison.target(name, pair.first, pair.second);
    return view;
}

}  // namespace harness
}  // namespace ksso
