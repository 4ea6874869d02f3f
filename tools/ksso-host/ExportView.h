// What this storage host exports, as the target backend's records and the
// service's own view (tgt's listing, or the kernel's target in configfs) show
// it side by side, and where the two disagree, in words an administrator can
// act on.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scsitarget/core/TargetRecord.h"
#include "scsitarget/lio/LioView.h"
#include "scsitarget/tgt/ShowOutput.h"

namespace ksso {
namespace harness {

struct ListedLun {
    int number = 0;
    std::string serial;  // the record's, else tgt's
    std::string path;    // the record's, else tgt's
    std::string state;   // "live", "pending", "deleting", or "unrecorded" (only in the service)
    std::vector<std::string> grants;  // in effect, as the record holds them
};

struct ListedTarget {
    std::string name;
    std::optional<int> tid;  // tgt's; none when tgt lacks the target, or on the kernel's target
    bool present = false;    // the service has the target
    bool recorded = false;
    std::vector<ListedLun> luns;        // in LUN order
    std::vector<std::string> acl;       // whom tgt admits, or who has an ACL
    std::vector<std::string> sessions;  // initiators with a session to the target
    bool busy = false;                  // a request that is still running is changing it
};

struct Inconsistency {
    std::string kind;    // a stable word: see InconsistencyKinds()
    std::string target;  // empty for a record file that could not be read
    std::string text;    // what is wrong, what follows from it, what to do
};

struct ExportView {
    std::string backend = "tgt";        // or "lio"
    std::vector<ListedTarget> targets;  // by name
    std::vector<Inconsistency> inconsistencies;
    size_t otherTargets = 0;  // targets in the service not named as this plug-in names them
};

// The kinds, in the order their meaning is documented.
const std::vector<std::string>& InconsistencyKinds();

// The plug-in's side: its records, and what it takes to judge them.
struct RecordedExports {
    std::vector<scsitarget::TargetRecord> records;
    std::vector<std::string> recordProblems;  // damaged or untrusted record files
    std::string recordDir;                    // where the records are, for the messages
    std::string namePrefix;                   // the start of every target name the plug-in makes
    // Whether the client of a holder token is still running.
    std::function<bool(const std::string&)> alive;

    // The record of that name (the last, should two name it), or null.
    const scsitarget::TargetRecord* record(const std::string& name) const;
};

struct ExportSources : RecordedExports {
    std::vector<scsitarget::ShownTarget> shown;
    // tgt's configuration files (conf/) by target; a target without one is
    // not in the map.
    std::map<std::string, std::string> confFiles;
    std::string confDir;
    // The kernel's target (sBackend = lio): each target named as ours or
    // recorded, the initiators with a session to it, and configfs's root.
    std::vector<scsitarget::LioTarget> lio;
    std::map<std::string, std::vector<std::string>> lioSessions;
    size_t lioOtherTargets = 0;
    std::string configfsRoot;
    std::string lioPortal;  // sLioPortal: the portal of each of our portal groups
};

// Whether a running client holds the target or one of its LUNs: such a
// target is listed but not judged, on either service.
bool HeldByLiveClient(const scsitarget::TargetRecord& record,
                      const std::function<bool(const std::string&)>& alive);

// Lists every recorded target and every target in tgt with the plug-in's
// naming, and compares tgt with what each record comes to once the work of
// clients that are gone is settled, as the next request would settle it; each
// difference says what it means and whether that request mends it. A target
// that a running request holds is listed but not judged.
ExportView CompareExports(const ExportSources& sources);

// The same for the kernel's target: per-LUN masking, so a grant is a LUN
// mapped into the initiator's ACL, and what another tool made in one of our
// targets is its own.
ExportView CompareLioExports(const ExportSources& sources);

// The inconsistencies of `later` that `earlier` shows as well: a request
// that ran between two looks is not taken for an inconsistency.
std::vector<Inconsistency> SeenInBoth(const std::vector<Inconsistency>& earlier,
                                      const std::vector<Inconsistency>& later);

}  // namespace harness
}  // namespace ksso
