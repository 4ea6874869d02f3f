/*
 * Decides which LUNs of a settled record can be made again once the service has lost them, and
 * gathers what a service start did and what went wrong. RestoreProblem is the shared test of one
 * LUN: PlanRestore applies it to a whole record, LostLuns to granted LUNs that a target lacks.
 * KeptForRestore carries a plan out against the store and tells a StartReport. Its answer() comes
 * last, as it sums up what was collected until then, and throws if there was a problem.
 */
#include "scsitarget/core/Restore.h"

#include "scsitarget/core/AccessRule.h"
#include "scsitarget/core/BackingStore.h"
#include "scsitarget/core/Failure.h"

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

std::string RestoreProblem(const LunRecord& l,
                           const std::function<std::string(const LunRecord&)>& serviceProblem) {
    if (std::string problem = BackingPathProblem(l.path); !problem.empty())
        return problem;
    // An empty function counts as false here; calling it unchecked would throw
    // std::bad_function_call.
    if (serviceProblem)
        if (std::string problem = serviceProblem(l); !problem.empty())
            return problem;
    // The service would open whatever the path names now; the grants were for
    // the data it named when the LUN was made.
    if (LunData(l) != BackingIdentity(l.path))
        return "the backing path " + Shown(l.path) +
               " now names other data than the LUN was made with (replaced since)";
    return std::string();
}

RestorePlan PlanRestore(const TargetRecord& settled,
                        const std::function<std::string(const LunRecord&)>& serviceProblem) {
    RestorePlan plan;
    plan.kept = settled;
    for (LunRecord& l : plan.kept.luns)
        l.pendingGrants.clear();
    // Walks `settled` while removing from plan.kept, so that a removal cannot invalidate the
    // iteration.
    for (const LunRecord& l : settled.luns) {
        if (std::string problem = RestoreProblem(l, serviceProblem); !problem.empty()) {
            plan.kept.removeLun(l.number);
            plan.dropped.push_back("dropped LUN " + std::to_string(l.number) + " of " +
                                   Shown(settled.name) + ": " + problem);
        }
    }
    // A record that had no LUN to begin with is kept: two LUNs both dropped give true, none
    // recorded gives false.
    plan.dropTarget = plan.kept.luns.empty() && !settled.luns.empty();
    return plan;
}

std::vector<LostLun> LostLuns(const TargetRecord& settled, const std::function<bool(int)>& missing,
                              const std::function<std::string(const LunRecord&)>& serviceProblem) {
    // The entries point into settled.luns, so the caller must keep that record alive and its LUN
    // list unchanged while using them.
    std::vector<LostLun> lost;
    for (const LunRecord& l : settled.luns)
        if (!l.grants.empty() && missing(l.number))
            lost.push_back({&l, RestoreProblem(l, serviceProblem)});
    return lost;
}

std::optional<TargetRecord> KeptForRestore(
    const TargetRecord& settled, const std::function<std::string(const LunRecord&)>& serviceProblem,
    RecordStore& store, StartReport& report) {
    RestorePlan plan = PlanRestore(settled, serviceProblem);
    for (const std::string& d : plan.dropped)
        report.action(d);
    if (plan.dropTarget) {
        // If this throws, the dropped LUNs are already reported but the target is not reported as
        // dropped.
        store.remove(settled.name);
        report.action("dropped the target " + Shown(settled.name));
        return std::nullopt;
    }
    // The reduced record is not saved here; the store still holds the fuller one until the caller
    // saves.
    return std::move(plan.kept);
}

std::string Contents(const TargetRecord& record) {
    std::string s;
    for (const LunRecord& l : record.luns) {
        std::string granted;
        for (const std::string& g : l.grants)
            granted += (granted.empty() ? ", granted to " : ", ") + Shown(g);
        s += (s.empty() ? "" : ", ") +
             ("LUN " + std::to_string(l.number) + " (serial " + Shown(l.serial) + ", backed by " +
              Shown(l.path) + granted + ")");
    }
    return s.empty() ? "no LUN yet" : s;
}

void StartReport::action(const std::string& text) {
    log_.info("service start: " + text);
    notes_.push_back(text);
}

void StartReport::trouble(const std::string& text) {
    log_.warning("service start: " + text);
    problems_.push_back(text);
}

void StartReport::trouble(int code, const std::string& text) {
    // The first nonzero code wins: codes 0, 5, 7 in that order leave 5.
    if (firstCode_ == 0)
        firstCode_ = code;
    trouble(text);
}

void StartReport::damaged(const std::vector<std::string>& problems) {
    for (const std::string& p : problems) {
        log_.warning("service start: " + p);
        problems_.push_back(p);
    }
}

// Problems p and q with a note n throw "p; q; also n"; without problems the notes are returned,
// empty if there are none. Problems that came without a code are thrown as kIoError.
std::string StartReport::answer() const {
    if (!problems_.empty())
        throw Failure(firstCode_ != 0 ? firstCode_ : kIoError,
                      Joined(problems_) + (notes_.empty() ? "" : "; also " + Joined(notes_)));
    return Joined(notes_);
}

}  // namespace scsitarget
}  // namespace ksso
