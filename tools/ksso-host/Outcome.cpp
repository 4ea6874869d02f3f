/*
 * Judges a map or unmap request by the status each record ended in. RoadOf picks the road from the
 * command line, and the other functions take that road because the same status can mean success on
 * one and failure on another. Tally turns the records into counts, with failures grouped by
 * status; SummaryLine, FailureRemarks and RequestExitStatus read only those counts, so the text
 * and the exit status cannot disagree about what succeeded. Nothing is kept between calls.
 */
#include "Outcome.h"

#include "Printer.h"
#include "Run.h"
#include "SnapInfo.h"

namespace ksso {
namespace harness {
namespace {

// Release leaves the switch for the return after it, so every path returns a value; with no
// default label, a compiler can warn when a new Road has no case.
int SuccessStatus(Road road) {
    switch (road) {
        case Road::TargetMap:
        case Road::Remap:
            return KSSO::SnapMapped;
        case Road::Discover:
            return KSSO::SnapDeviceFound;
        case Road::TargetUnmap:
            return KSSO::SnapUnmapped;
        case Road::Release:
            break;
    }
    return KSSO::SnapDeviceReleased;
}

const char* DoneWord(Road road) {
    switch (road) {
        case Road::TargetMap:
            return "mapped";
        case Road::Remap:
            return "remapped";
        case Road::Discover:
            return "found";
        case Road::TargetUnmap:
            return "unmapped";
        case Road::Release:
            break;
    }
    return "released";
}

}  // namespace

// remap counts only for a map and is looked at before targetSide, so a map with both set is a
// Remap.
Road RoadOf(const Options& options) {
    if (options.command == Command::Map) {
        if (options.remap)
            return Road::Remap;
        return options.targetSide ? Road::TargetMap : Road::Discover;
    }
    return options.targetSide ? Road::TargetUnmap : Road::Release;
}

Outcome Tally(Road road, const std::vector<RecordEnd>& records) {
    Outcome o;
    o.records = records.size();
    for (const RecordEnd& r : records) {
        bool done = r.status == SuccessStatus(road);
        // A remap sets SnapMapped on every record before it starts: only the
        // new LUN properties show that a record's grant was moved.
        if (road == Road::Remap)
            done = done && r.wroteLunProperties;
        // Status 11 is a success only with properties written during this request; without them
        // the record goes to failed[11].
        const bool reused =
            road == Road::TargetMap && r.status == KSSO::SnapMapRequested && r.wroteLunProperties;
        if (done || reused) {
            ++o.done;
            o.reused += reused ? 1 : 0;
        } else {
            // The map starts a new status at zero, so done plus all the failed counts equals
            // records.
            ++o.failed[r.status];
        }
    }
    return o;
}

// With 4 records, done 1, reused 1 and failed {11: 2, 13: 1} under TargetMap, this gives "4
// records: 1 mapped (1 on a LUN already granted), 3 failed (status 11 SnapMapRequested x2, 13
// SnapDiscoverRequested x1)".
std::string SummaryLine(Road road, const Outcome& o) {
    std::string line = std::to_string(o.records) + (o.records == 1 ? " record: " : " records: ") +
                       std::to_string(o.done) + " " + DoneWord(road);
    if (o.reused > 0)
        line += " (" + std::to_string(o.reused) + " on a LUN already granted)";
    size_t failed = 0;
    std::string statuses;
    for (const auto& [status, count] : o.failed) {
        failed += count;
        statuses += (statuses.empty() ? "" : ", ") + StatusText(status);
        // A single status needs no count of its own: the total before it says the same.
        if (o.failed.size() > 1)
            statuses += " x" + std::to_string(count);
    }
    if (failed > 0)
        line += ", " + std::to_string(failed) + " failed (status " + statuses + ")";
    return line;
}

// Remarks follow the map's ascending status order. The special texts need both road and status to
// fit; a remap that ends in 11, for example, gets the general text.
std::vector<std::string> FailureRemarks(Road road, const Outcome& o) {
    std::vector<std::string> remarks;
    for (const auto& entry : o.failed) {
        const int status = entry.first;
        std::string remark;
        if (road == Road::TargetUnmap && status == KSSO::SnapUnmapRequested)
            remark =
                "status 15 SnapUnmapRequested: the record's grant, LUN or target is still in "
                "place (its log above says which step was refused; a hardware target that "
                "another mount host still holds a LUN in stays until that host's unmap); run the "
                "unmap again once the cause is dealt with";
        else if (road == Road::TargetMap && status == KSSO::SnapMapRequested)
            remark =
                "status 11 SnapMapRequested: the record was not exported or not granted (see "
                "the log above); fix the cause and map it again";
        else if (road == Road::Remap && status == KSSO::SnapMapped)
            remark =
                "status 9 SnapMapped without new LUN properties: the record's grant was not "
                "moved (see the log above); fix the cause and remap again";
        else if (road == Road::Discover && status == KSSO::SnapDiscoverRequested)
            remark =
                "status 13 SnapDiscoverRequested: no device was found for the record (see the "
                "log above); check that the storage host granted it to this initiator and map "
                "again";
        else if (road == Road::Release && status == KSSO::SnapReleaseRequested)
            remark =
                "status 19 SnapReleaseRequested: the device was not released (see the log "
                "above); unmount it if it is mounted and unmap again";
        else
            remark = "status " + StatusText(status) + ": not what a " + DoneWord(road) +
                     " record ends in; see the log above";
        remarks.push_back(remark);
    }
    return remarks;
}

// With 2 of 3 records done the result is 3 whatever the answer. An empty request has done equal to
// records, so the answer alone decides.
int RequestExitStatus(int answer, const Outcome& o) {
    if (o.done == o.records)
        return answer == 0 ? kExitOk : kExitRequestFailed;
    return o.done > 0 ? kExitPartlyDone : kExitRequestFailed;
}

}  // namespace harness
}  // namespace ksso
