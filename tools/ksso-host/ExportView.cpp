#include "ExportView.h"

#include <algorithm>
#include <map>
#include <set>

#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settle.h"
#include "scsitarget/tgt/TgtConf.h"

namespace ksso {
namespace harness {
namespace {

using scsitarget::LunRecord;
using scsitarget::LunState;
using scsitarget::ShownLun;
using scsitarget::ShownTarget;
using scsitarget::TargetRecord;

std::string Q(const std::string& text) {
    return scsitarget::Shown(text);
}

std::string Tid(const ShownTarget& s) {
    return std::to_string(s.tid);
}

bool StartsWith(const std::string& s, const std::string& head) {
    return !head.empty() && s.compare(0, head.size(), head) == 0;
}

// The data LUN as tgt shows it, in words.
std::string ShownLunText(const ShownLun& l) {
    return "LUN " + std::to_string(l.number) + " (serial " + Q(l.serial) + ", backed by " +
           Q(l.path) + ")";
}

class Comparison {
public:
    Comparison(const ExportSources& in, ExportView& out) : in_(in), out_(out) {}

    void target(const std::string& name, const TargetRecord* record, const ShownTarget* shown) {
        out_.targets.push_back(Listed(name, record, shown));
        if (out_.targets.back().busy)
            return;  // what it shows now is the running request's business
        if (record == nullptr)
            return unrecorded(*shown);
        if (shown == nullptr)
            return missing(*record);
        if (foreign(*record, *shown))
            return;
        const scsitarget::SettledRecord settled = scsitarget::Settle(*record, in_.alive);
        if (!settled.targetStays)
            return add("leftover-target", name,
                       "tgt's target " + Q(name) + " (tid " + Tid(*shown) +
                           ") is left from a request that did not finish (marked for deletion, or "
                           "without a LUN in use): the next plug-in request deletes it");
        luns(*record, settled.record, *shown);
        access(settled.record, *shown);
        conf(*record);
    }

private:
    ListedTarget Listed(const std::string& name, const TargetRecord* record,
                        const ShownTarget* shown) const {
        ListedTarget t;
        t.name = name;
        t.recorded = record != nullptr;
        t.busy = record != nullptr && HeldByLiveClient(*record, in_.alive);
        t.present = shown != nullptr;
        std::map<int, ListedLun> luns;
        if (shown != nullptr) {
            t.tid = shown->tid;
            t.acl = shown->acl;
            for (const scsitarget::ShownNexus& n : shown->nexuses)
                if (std::find(t.sessions.begin(), t.sessions.end(), n.initiator) ==
                    t.sessions.end())
                    t.sessions.push_back(n.initiator);
            for (const ShownLun* l : shown->dataLuns())
                luns[l->number] = ListedLun{l->number, l->serial, l->path, "unrecorded", {}};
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

    std::string recordFile(const std::string& name) const {
        return in_.recordDir + "/" + name + ".rec";
    }

    void unrecorded(const ShownTarget& s) {
        add("unrecorded-target", s.name,
            "tgt's target " + Q(s.name) + " (tid " + Tid(s) +
                ") carries this plug-in's naming but has no record in " + Q(in_.recordDir) +
                ": it may belong to another state directory (was sStateDir changed? its records "
                "are then there, and its exports still in use), and the plug-in never changes, "
                "grants or deletes it; delete it only once no state directory records it and "
                "nobody needs it: tgtadm --op delete --force --mode target --tid " +
                Tid(s));
    }

    // tgt's service brings back what the file says when it starts or
    // reloads: it must say what the record does.
    void conf(const TargetRecord& r) {
        auto file = in_.confFiles.find(r.name);
        if (file == in_.confFiles.end())
            return;
        const std::string& text = file->second;
        const std::string path = in_.confDir + "/" + r.name + ".conf";
        const char* mends =
            ": the next plug-in call makes the record durable and writes the file again";
        if (r.deleting)
            return add("conf-differs", r.name,
                       "tgt's configuration file " + Q(path) + " still describes " + Q(r.name) +
                           ", whose deletion is under way: should tgt's service start or reload "
                           "before the next plug-in call, it brings the target back" +
                           mends);
        if (text == scsitarget::FormatTgtConf(r))
            return;
        const std::set<std::string> granted = r.initiators();
        std::string extra;
        const std::string key = "initiator-name ";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t from = at + key.size();
            const std::string name = text.substr(from, text.find('\n', from) - from);
            if (granted.count(name) == 0)
                extra += (extra.empty() ? "" : ", ") + Q(name);
        }
        add("conf-differs", r.name,
            "tgt's configuration file " + Q(path) + " of " + Q(r.name) +
                (extra.empty() ? std::string(" holds other LUNs or grants than its record (it "
                                             "brings back less)")
                               : " admits " + extra +
                                     ", which the record does not grant: should tgt's service "
                                     "start or reload before the next plug-in call, it admits "
                                     "them again") +
                mends);
    }

    void missing(const TargetRecord& r) {
        const scsitarget::SettledRecord settled = scsitarget::Settle(r, in_.alive);
        if (!settled.targetStays) {
            add("leftover-record", r.name,
                "the record " + Q(recordFile(r.name)) +
                    " is left from a request that did not finish, and tgt has no such target: the "
                    "next plug-in request removes the record");
            return;
        }
        add("target-missing", r.name,
            "tgt has no target " + Q(r.name) + ", which is recorded with " +
                std::to_string(settled.record.luns.size()) +
                " LUN(s) (was tgtd restarted, or the target deleted by hand?): the next plug-in "
                "request restores it with the same LUNs, serials and grants, as long as their "
                "backing stores still hold the same data; to give it up for good, unmap its "
                "snapshots through the plug-in");
    }

    // A target that also serves LUNs its record does not hold: the plug-in
    // never touches those, refuses to add to the target, and its unmaps take
    // away only its own LUNs and grants, leaving the target in place.
    bool foreign(const TargetRecord& r, const ShownTarget& s) {
        auto consequence = [&](int lun) {
            return ": the plug-in never changes, grants or deletes a LUN that is not its own, "
                   "so maps into this target are refused and an unmap removes only the "
                   "plug-in's own LUNs and grants and leaves the target; if nobody needs that "
                   "LUN, delete it with tgtadm --op delete --mode logicalunit --tid " +
                   Tid(s) + " --lun " + std::to_string(lun) + ", or remove the record " +
                   Q(recordFile(r.name)) + " if the target is no longer the plug-in's";
        };
        bool found = false;
        for (const ShownLun* l : s.dataLuns()) {
            const LunRecord* lr = r.lun(l->number);
            if (lr == nullptr) {
                add("foreign-lun", r.name,
                    "tgt's target " + Q(r.name) + " (tid " + Tid(s) + ") serves " +
                        ShownLunText(*l) + ", which its record does not hold" +
                        consequence(l->number));
                found = true;
            } else if (!scsitarget::SamePath(lr->path, l->path) ||
                       (lr->state != LunState::Pending && lr->serial != l->serial)) {
                add("lun-differs", r.name,
                    "tgt's target " + Q(r.name) + " (tid " + Tid(s) + ") serves " +
                        ShownLunText(*l) + ", where its record holds serial " + Q(lr->serial) +
                        " backed by " + Q(lr->path) + consequence(l->number));
                found = true;
            }
        }
        return found;
    }

    void luns(const TargetRecord& recorded, const TargetRecord& settled, const ShownTarget& s) {
        for (const LunRecord& l : settled.luns)
            if (l.state == LunState::Live && s.lun(l.number) == nullptr)
                add("lun-missing", s.name,
                    "LUN " + std::to_string(l.number) + " of " + Q(s.name) + " (tid " + Tid(s) +
                        ", serial " + Q(l.serial) +
                        ") is recorded but tgt's target lacks it (deleted by hand?), so its "
                        "mount host cannot reach it; the plug-in does not put a single LUN back: "
                        "unmap that snapshot and map it again");
        for (const ShownLun* l : s.dataLuns())
            if (recorded.lun(l->number) != nullptr && settled.lun(l->number) == nullptr)
                add("leftover-lun", s.name,
                    ShownLunText(*l) + " of " + Q(s.name) + " (tid " + Tid(s) +
                        ") is left from a request that did not finish (no grant holds it): the "
                        "next plug-in request deletes it");
    }

    void access(const TargetRecord& settled, const ShownTarget& s) {
        const std::set<std::string> justified = settled.initiatorsWithPending();
        for (const std::string& entry : s.acl)
            if (justified.count(entry) == 0)
                add("unjustified-acl", s.name,
                    "tgt's target " + Q(s.name) + " (tid " + Tid(s) + ") admits " + Q(entry) +
                        ", which no grant justifies (bound by hand, or left by a request that "
                        "was killed), so it can reach every LUN of the target: the next plug-in "
                        "request unbinds it; to end it now, tgtadm --op unbind --mode target "
                        "--tid " +
                        Tid(s) + " -Q " + entry + " (-I for an address)");
        for (const std::string& initiator : settled.initiators())
            if (!s.admits(initiator))
                add("missing-acl", s.name,
                    "a LUN of " + Q(s.name) + " (tid " + Tid(s) + ") is granted to " +
                        Q(initiator) +
                        ", but tgt does not admit it, so it cannot log in: the next plug-in "
                        "request binds it again");
        std::set<std::string> reported;
        for (const scsitarget::ShownNexus& n : s.nexuses)
            if (justified.count(n.initiator) == 0 && reported.insert(n.initiator).second)
                add("unjustified-session", s.name,
                    Q(n.initiator) + " has a session to " + Q(s.name) + " (tid " + Tid(s) +
                        ", session " + std::to_string(n.id) +
                        ") that no grant justifies: the next plug-in request ends it; to end "
                        "it now, tgtadm --op delete --mode conn --tid " +
                        Tid(s) + " --sid " + std::to_string(n.id) + " --cid C for each connection");
    }

    const ExportSources& in_;
    ExportView& out_;
};

}  // namespace

const std::vector<std::string>& InconsistencyKinds() {
    static const std::vector<std::string> kinds = {
        "unusable-record",   "target-missing",       "foreign-lun",         "lun-differs",
        "lun-missing",       "unjustified-acl",      "unjustified-session", "missing-acl",
        "unrecorded-target", "leftover-target",      "leftover-lun",        "leftover-record",
        "conf-differs",      "foreign-portal-group",
    };
    return kinds;
}

bool HeldByLiveClient(const TargetRecord& record,
                      const std::function<bool(const std::string&)>& alive) {
    for (const std::string& h : record.holders)
        if (alive(h))
            return true;
    for (const LunRecord& l : record.luns)
        if (!l.holder.empty() && alive(l.holder))
            return true;
    return false;
}

ExportView CompareExports(const ExportSources& in) {
    ExportView view;
    for (const std::string& problem : in.recordProblems)
        view.inconsistencies.push_back(
            {"unusable-record", "",
             problem +
                 "; the plug-in ignores this record file, so it neither restores nor settles its "
                 "target: look at tgt's target of that name (tgtadm --op show --mode target), "
                 "then remove or replace the file"});
    // The address entry of tgt's own configuration files admits nobody.
    std::vector<ShownTarget> shown = in.shown;
    for (ShownTarget& s : shown)
        s.acl.erase(std::remove(s.acl.begin(), s.acl.end(), scsitarget::kNoAddress), s.acl.end());
    std::map<std::string, std::pair<const TargetRecord*, const ShownTarget*>> names;
    for (const TargetRecord& r : in.records)
        names[r.name].first = &r;
    for (const ShownTarget& s : shown) {
        if (names.count(s.name) != 0 || StartsWith(s.name, in.namePrefix))
            names[s.name].second = &s;
        else
            ++view.otherTargets;
    }
    Comparison comparison(in, view);
    for (const auto& [name, pair] : names)
        comparison.target(name, pair.first, pair.second);
    return view;
}

std::vector<Inconsistency> SeenInBoth(const std::vector<Inconsistency>& earlier,
                                      const std::vector<Inconsistency>& later) {
    std::vector<Inconsistency> both;
    for (const Inconsistency& i : later)
        for (const Inconsistency& e : earlier)
            if (e.kind == i.kind && e.target == i.target && e.text == i.text) {
                both.push_back(i);
                break;
            }
    return both;
}

}  // namespace harness
}  // namespace ksso
