// What the service start brings back of a record whose target the service
// lost, and its account of what it did: the same for every service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/PlatformLog.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// Why a recorded LUN cannot come back; empty when it can. `serviceProblem`
// adds what the service itself cannot take (may be empty).
std::string RestoreProblem(const LunRecord& l,
                           const std::function<std::string(const LunRecord&)>& serviceProblem);

struct RestorePlan {
    TargetRecord kept;                 // what successful requests set up, to be made again
    std::vector<std::string> dropped;  // "dropped LUN N of 'T': why", one per LUN left out
    bool dropTarget = false;           // every LUN was dropped: the record goes
};
// From a settled record that stays: pending grants are not restored, nor LUNs
// whose backing cannot come back.
RestorePlan PlanRestore(const TargetRecord& settled,
                        const std::function<std::string(const LunRecord&)>& serviceProblem);

// The recorded LUNs a target of ours lacks in the service while the record
// still grants them (a service start stopped part-way through a restore, or
// a partial removal by hand): each is to be made again with its number and
// serial, its grants bound again, unless `problem` says why its backing
// cannot come back. A LUN nobody is granted is its request's to finish, or
// goes with the settle. `missing(n)`: the service's target lacks LUN n.
struct LostLun {
    const LunRecord* lun;  // into the settled record
    std::string problem;   // empty: make it again
};
std::vector<LostLun> LostLuns(const TargetRecord& settled, const std::function<bool(int)>& missing,
                              const std::function<std::string(const LunRecord&)>& serviceProblem);

class StartReport;
// What comes back of a settled record that stays, with the LUNs left out
// reported; empty when no LUN is left, the record then removed and that
// reported too.
std::optional<TargetRecord> KeptForRestore(
    const TargetRecord& settled, const std::function<std::string(const LunRecord&)>& serviceProblem,
    RecordStore& store, StartReport& report);

// What a restored target holds, for the log: "LUN 1 (serial S, backed by P,
// granted to 'A')".
std::string Contents(const TargetRecord& record);

// Each action is logged at info and each problem at warning as it happens;
// answer() sums them up for the caller, or throws them with the first
// problem's code.
class StartReport {
public:
    explicit StartReport(const os::PlatformLog& log) : log_(log) {}
    void action(const std::string& text);
    void noted(const std::string& text) { notes_.push_back(text); }
    void trouble(const std::string& text);
    void trouble(int code, const std::string& text);
    // The records that could not be read, reported as they were found.
    void damaged(const std::vector<std::string>& problems);
    std::string answer() const;

private:
    const os::PlatformLog& log_;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
    int firstCode_ = 0;
};

}  // namespace scsitarget
}  // namespace ksso
