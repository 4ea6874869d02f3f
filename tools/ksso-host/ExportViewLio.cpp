// ksso-host list on the kernel's target: configfs against the lio records.
// The kernel masks per LUN, so a grant is a LUN mapped into the initiator's
// ACL; what another tool made in one of our targets is its own and is only
// named.
#include <algorithm>
#include <map>
#include <set>

#include "ExportView.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace harness {
namespace {

using scsitarget::LioTarget;
using scsitarget::LunRecord;
using scsitarget::LunState;
using scsitarget::TargetRecord;

std::string Q(const std::string& text) {
    return scsitarget::Shown(text);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class LioComparison {
public:
    LioComparison(const ExportSources& in, ExportView& out) : in_(in), out_(out) {}

    void target(const std::string& name, const TargetRecord* record, const LioTarget* seen) {
        out_.targets.push_back(Listed(name, record, seen));
        if (out_.targets.back().busy)
            return;  // what it shows now is the running request's business
        if (record == nullptr)
            return unrecorded(*seen);
        if (seen == nullptr)
            return missing(*record);
        const bool foreign = foreignPieces(*record, *seen);
        const scsitarget::SettledRecord settled = scsitarget::Settle(*record, in_.alive);
        if (!settled.targetStays) {
            if (!foreign)
                add("leftover-target", name,
                    "the kernel's target " + Q(name) +
                        " is left from a request that did not finish (marked for deletion, or "
                        "without a LUN in use): the next plug-in request deletes it");
            return;
        }
        luns(*record, settled.record, *seen);
        access(*record, settled.record, *seen);
    }

private:
    ListedTarget Listed(const std::string& name, const TargetRecord* record,
                        const LioTarget* seen) const {
        ListedTarget t;
        t.name = name;
        t.recorded = record != nullptr;
        t.present = seen != nullptr;
        t.busy = record != nullptr && HeldByLiveClient(*record, in_.alive);
        std::map<int, ListedLun> luns;
        if (seen != nullptr) {
            for (const auto& acl : seen->acls)
                t.acl.push_back(acl.first);
            auto s = in_.lioSessions.find(name);
            if (s != in_.lioSessions.end())
                t.sessions = s->second;
            for (const auto& [n, object] : seen->luns)
                luns[n] = ListedLun{n, "", object, "unrecorded", {}};
        }
        if (record != nullptr)
            for (const LunRecord& l : record->luns)
                luns[l.number] =
                    ListedLun{l.number, l.serial, l.path, LunStateName(l.state), l.grants};
        for (auto& entry : luns)
            t.luns.push_back(std::move(entry.second));
        return t;
    }

    void add(const std::string& kind, const std::string& target, const std::string& text) {
        out_.inconsistencies.push_back({kind, target, text});
    }

    std::string dirOf(const std::string& name) const {
        return in_.configfsRoot + "/" + scsitarget::lio::TargetDir(name);
    }

    void unrecorded(const LioTarget& s) {
        add("unrecorded-target", s.name,
            "the kernel's target has a target " + Q(s.name) +
                " that carries this plug-in's naming but has no record in " + Q(in_.recordDir) +
                ": it may belong to another state directory (was sStateDir changed? its records "
                "are then there, and its exports still in use), and the plug-in never changes, "
                "grants or deletes it; remove it from configfs (" +
                dirOf(s.name) + ") only once no state directory records it and nobody needs it");
    }

    void missing(const TargetRecord& r) {
        const scsitarget::SettledRecord settled = scsitarget::Settle(r, in_.alive);
        if (!settled.targetStays) {
            add("leftover-record", r.name,
                "the record " + Q(in_.recordDir + "/" + r.name + ".rec") +
                    " is left from a request that did not finish, and the kernel's target has no "
                    "such target: the next plug-in request removes the record");
            return;
        }
        add("target-missing", r.name,
            "the kernel's target has no target " + Q(r.name) + ", which is recorded with " +
                std::to_string(settled.record.luns.size()) +
                " LUN(s) (was the machine restarted, a target module reloaded, or the target "
                "removed by hand?): the next plug-in call restores it with the same LUNs, "
                "serials and grants, as long as their backing stores still hold the same data; "
                "to give it up for good, unmap its snapshots through the plug-in");
    }

    // What another tool made in the target: never deleted nor added to.
    bool foreignPieces(const TargetRecord& r, const LioTarget& s) {
        const std::string consequence =
            ": the plug-in neither adds to this target nor grants in it, and when its snapshots "
            "are unmapped it removes only its own LUNs and grants and leaves the target; remove "
            "that piece from configfs (" +
            dirOf(r.name) + ") if nobody needs it";
        bool found = false;
        for (const auto& [n, object] : s.luns) {
            if (object.empty() || scsitarget::OurLioLun(s, r, n))
                continue;
            found = true;
            const LunRecord* lr = r.lun(n);
            if (lr == nullptr)
                add("foreign-lun", r.name,
                    "the kernel's target " + Q(r.name) + " serves LUN " + std::to_string(n) +
                        " (storage object " + Q(object) + "), which its record does not hold" +
                        consequence);
            else
                add("lun-differs", r.name,
                    "the kernel's target " + Q(r.name) + " serves LUN " + std::to_string(n) +
                        " from the storage object " + Q(object) +
                        ", where its record holds "
                        "serial " +
                        Q(lr->serial) + " backed by " + Q(lr->path) + consequence);
        }
        for (const std::string& tpg : s.otherTpgs) {
            found = true;
            add("foreign-portal-group", r.name,
                "the kernel's target " + Q(r.name) + " has the portal group " + Q(tpg) +
                    ", which the plug-in never makes" + consequence);
        }
        return found;
    }

    void luns(const TargetRecord& recorded, const TargetRecord& settled, const LioTarget& s) {
        for (const LunRecord& l : settled.luns) {
            auto served = s.luns.find(l.number);
            const bool missing = served == s.luns.end() || served->second.empty();
            if (!l.grants.empty() && missing)
                add("lun-missing", s.name,
                    "LUN " + std::to_string(l.number) + " of " + Q(s.name) + " (serial " +
                        Q(l.serial) +
                        ") is recorded as granted but the kernel's target lacks it (removed by "
                        "hand?), so its mount host cannot reach it: the next plug-in request on "
                        "this target makes it again, as long as its backing store still holds "
                        "the same data");
        }
        for (const auto& [n, object] : s.luns)
            if (recorded.lun(n) != nullptr && settled.lun(n) == nullptr &&
                scsitarget::OurLioLun(s, recorded, n))
                add("leftover-lun", s.name,
                    "LUN " + std::to_string(n) + " of " + Q(s.name) +
                        " is left from a request that did not finish (no grant holds it): the "
                        "next plug-in request deletes it");
    }

    void access(const TargetRecord& recorded, const TargetRecord& settled, const LioTarget& s) {
        for (const auto& [initiator, mapped] : s.acls) {
            if (mapped.empty()) {
                add("unjustified-acl", s.name,
                    "the kernel's target " + Q(s.name) + " has an ACL of " + Q(initiator) +
                        " with no LUN mapped, which no grant justifies: the next plug-in "
                        "request removes it");
                continue;
            }
            for (const auto& [m, tpgLun] : mapped) {
                const LunRecord* l = settled.lun(m);
                const bool justified =
                    l != nullptr && tpgLun == m &&
                    (l->grantedTo(initiator) || Has(l->pendingGrants, initiator));
                auto served = s.luns.find(tpgLun);
                const bool foreign = served != s.luns.end() && !served->second.empty() &&
                                     !scsitarget::OurLioLun(s, recorded, tpgLun);
                if (justified || foreign)
                    continue;
                add("unjustified-acl", s.name,
                    Q(initiator) + " is mapped LUN " + std::to_string(m) + " of " + Q(s.name) +
                        ", which no grant justifies (mapped by hand, or left by a request that "
                        "was killed), so it can read that LUN: the next plug-in request removes "
                        "the mapping; to end it now, remove " +
                        Q(in_.configfsRoot + "/" +
                          scsitarget::lio::MappedLunDir(s.name, initiator, m)) +
                        " (its link first)");
            }
        }
        for (const LunRecord& l : settled.luns) {
            auto served = s.luns.find(l.number);
            if (served == s.luns.end() || !scsitarget::LinksToObjectOf(served->second, l))
                continue;
            for (const std::string& g : l.grants)
                if (!s.maps(g, l.number))
                    add("missing-acl", s.name,
                        "LUN " + std::to_string(l.number) + " of " + Q(s.name) + " is granted to " +
                            Q(g) +
                            ", but the kernel's target does not map it into that initiator's "
                            "ACL, so it cannot reach it: the next plug-in request maps it again");
        }
    }

    const ExportSources& in_;
    ExportView& out_;
};

}  // namespace

ExportView CompareLioExports(const ExportSources& in) {
    ExportView view;
    view.backend = "lio";
    view.otherTargets = in.lioOtherTargets;
    for (const std::string& problem : in.recordProblems)
        view.inconsistencies.push_back(
            {"unusable-record", "",
             problem +
                 "; the plug-in ignores this record file, so it neither restores nor settles its "
                 "target: look at the kernel's target of that name in configfs, then remove or "
                 "replace the file"});
    std::map<std::string, std::pair<const TargetRecord*, const LioTarget*>> names;
    for (const TargetRecord& r : in.records)
        names[r.name].first = &r;
    for (const LioTarget& s : in.lio)
        names[s.name].second = &s;
    LioComparison comparison(in, view);
    for (const auto& [name, pair] : names)
        comparison.target(name, pair.first, pair.second);
    return view;
}

}  // namespace harness
}  // namespace ksso
