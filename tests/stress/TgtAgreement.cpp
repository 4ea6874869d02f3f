/*
 * Reads what tgt shows and what the record store holds, then compares the two in both directions.
 * A Failure while reading becomes an entry in problems, and the comparison starts from those
 * entries, so a side that could not be read does not pass for agreement. The two reads happen one
 * after the other, so a change to the exports between them can show up as a difference.
 */
#include "TgtAgreement.h"

#include <set>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"

namespace stress {

using namespace ksso::scsitarget;

TgtState ReadTgtState(const PrivateTgtd& tgtd, const std::string& stateDir) {
    TgtState state;
    std::string out;
    if (!tgtd.tgtadm({"--op", "show", "--mode", "target"}, out)) {
        state.problems.push_back("tgtadm show failed: " + out);
    } else {
        try {
            state.shown = ParseShowTargets(out);
        } catch (const Failure& f) {
            state.problems.push_back(f.what());
        }
    }
    // Runs even when tgtadm failed, so one result carries the trouble of both sides.
    try {
        state.records = RecordStore(stateDir).loadAll(state.problems);
    } catch (const Failure& f) {
        state.problems.push_back(f.what());
    }
    return state;
}

std::vector<std::string> Disagreements(const TgtState& state) {
    std::vector<std::string> out = state.problems;
    for (const TargetRecord& r : state.records) {
        const ShownTarget* t = FindTarget(state.shown, r.name);
        if (t == nullptr) {
            // After a failed tgtadm the shown list is empty, so every record that was read is
            // listed here as well.
            out.push_back("recorded, not in tgt: " + r.name);
            continue;
        }
        for (const LunRecord& l : r.luns) {
            const ShownLun* s = t->lun(l.number);
            // A number that tgt shows for something other than data counts as missing too.
            if (s == nullptr || !s->isData()) {
                out.push_back("recorded LUN " + std::to_string(l.number) +
                              " not in tgt: " + r.name);
                continue;
            }
            if (s->serial != l.serial)
                out.push_back("serial of LUN " + std::to_string(l.number) + " of " + r.name +
                              ": tgt " + s->serial + ", record " + l.serial);
            if (s->path != l.path)
                out.push_back("backing store of LUN " + std::to_string(l.number) + " of " + r.name +
                              ": tgt " + s->path + ", record " + l.path);
        }
        for (const ShownLun* s : t->dataLuns()) {
            if (r.lun(s->number) == nullptr)
                out.push_back("LUN " + std::to_string(s->number) + " of " + r.name +
                              " is in tgt but not recorded");
        }
        // As sets, order and duplicates do not matter. An ACL of A against grants to A and B gives
        // ": A; grants: A B".
        const std::set<std::string> granted = r.initiators();
        const std::set<std::string> acl(t->acl.begin(), t->acl.end());
        if (granted != acl) {
            std::string a, g;
            for (const std::string& x : acl)
                a += " " + x;
            for (const std::string& x : granted)
                g += " " + x;
            out.push_back("ACL of " + r.name + ":" + a + "; grants:" + g);
        }
    }
    // Finds targets without a record, which the loop over the records cannot see.
    for (const ShownTarget& t : state.shown) {
        bool recorded = false;
        for (const TargetRecord& r : state.records)
            recorded = recorded || r.name == t.name;
        if (!recorded)
            out.push_back("in tgt, not recorded: " + t.name);
    }
    return out;
}

}  // namespace stress
