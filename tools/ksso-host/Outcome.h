// Where each record of a request ended. The plug-in may answer 0 although a
// record did not get where its road leads: a target-side unmap goes on past a
// record whose grant, LUN or target could not be removed and leaves it at
// SnapUnmapRequested. So the exit status looks at the records first.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Cli.h"

namespace ksso {
namespace harness {

// The plug-in's five roads, as the command line chooses them.
enum class Road { TargetMap, Remap, Discover, TargetUnmap, Release };

Road RoadOf(const Options& options);

// One record after the request.
struct RecordEnd {
    int status = 0;
    bool wroteLunProperties = false;  // SM_MDT_SCSI_LUN_PROP set during the request
};

struct Outcome {
    size_t records = 0;
    size_t done = 0;               // ended in the road's success status
    size_t reused = 0;             // of those: a hardware LUN already granted, found again
    std::map<int, size_t> failed;  // by final status
};

// A record succeeded when it ended in its road's status: 9 for a target-side
// map (or 11 with fresh LUN properties: a hardware snapshot's LUN that was
// already granted to the client is reused and keeps 11), 9 with fresh LUN
// properties for a remap, 12 for a discovery, 14 for a target-side unmap, 18
// for a release.
Outcome Tally(Road road, const std::vector<RecordEnd>& records);

// "3 records: 2 mapped, 1 failed (status 11 SnapMapRequested)".
std::string SummaryLine(Road road, const Outcome& outcome);

// What the failed statuses leave behind, one remark per status; empty when
// nothing failed.
std::vector<std::string> FailureRemarks(Road road, const Outcome& outcome);

constexpr int kExitPartlyDone = 3;  // some records succeeded, others did not

// By where the records ended, whatever road: a map stops at the first record
// that fails and answers 1, an unmap goes on and answers 0, and the same
// cause must give the same status. 0 when every record succeeded and the
// plug-in answered 0; 3 when some records succeeded and others did not; else
// 1 (no record succeeded, or every one did but the plug-in answered a
// failure).
int RequestExitStatus(int answer, const Outcome& outcome);

}  // namespace harness
}  // namespace ksso
