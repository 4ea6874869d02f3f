// Bringing back the exports a restarted tgtd has forgotten: tgtd keeps
// nothing across a restart, our records do.
#include "scsitarget/AccessRule.h"
#include "scsitarget/BackingStore.h"
#include "scsitarget/TgtBackend.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : "; ") + p;
    return s;
}

}  // namespace

std::string TgtBackend::restoreMissing(std::vector<ShownTarget>& all) {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    int firstCode = 0;
    for (const TargetRecord& record : store_.loadAll(problems)) {
        if (FindTarget(all, record.name) != nullptr)
            continue;
        // A LUN whose backing store is gone cannot come back, nor can its grants.
        TargetRecord kept = record;
        for (const LunRecord& l : record.luns) {
            if (std::string problem = BackingPathProblem(l.path); !problem.empty()) {
                kept.removeLun(l.number);
                notes.push_back("dropped LUN " + std::to_string(l.number) + " of " +
                                Shown(record.name) + ": " + problem);
            }
        }
        if (kept.luns.empty() && !record.luns.empty()) {
            store_.remove(record.name);
            notes.push_back("dropped the target " + Shown(record.name));
            continue;
        }
        std::optional<int> tid;
        try {
            if (std::string why = UngrantedReach(Exposure(ShownTarget{}, kept), kept.initiators());
                !why.empty())
                throw Failure(kWouldWidenAccess, why);
            tid = createTarget(record.name, all, true);
            if (!tid)
                throw Failure(kExists, "another target of that name appeared in tgt");
            all.push_back(ShownTarget{*tid, record.name, "", {}, {}, {}});
            for (const LunRecord& l : kept.luns) {
                tgtadm_.newLun(*tid, l.number, l.path);
                tgtadm_.setLunSerial(*tid, l.number, l.serial);
            }
            for (const std::string& initiator : kept.initiators())
                tgtadm_.bind(*tid, initiator);
            if (kept.luns.size() != record.luns.size())
                store_.save(kept);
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
            problems.push_back("could not restore " + Shown(record.name) + ": " + f.what() + left);
        }
    }
    if (!problems.empty())
        throw Failure(firstCode != 0 ? firstCode : kIoError,
                      Joined(problems) + (notes.empty() ? "" : "; also " + Joined(notes)));
    return Joined(notes);
}

}  // namespace scsitarget
}  // namespace ksso
