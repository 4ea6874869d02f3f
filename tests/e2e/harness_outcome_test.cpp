// Which final statuses count as a record's success on each road, and the
// summary line and exit status that follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Outcome.h"
#include "Run.h"

using namespace ksso::harness;

namespace {

// Runs a table of finished requests through the outcome code and compares the results exactly.
// Tally sorts the records of one road into successes and failures, and its Outcome then feeds the
// summary line, the exit status and the failure remarks. The plug-in's own answer joins in only at
// the exit status, so the summary depends on the records alone. A request is partly done when some
// records succeeded and others failed, whatever the answer was; with no success, or with a
// non-zero answer over all successes, it failed.
TEST(Outcome, JudgesEachRoadByItsOwnStatus) {
    struct Case {
        Road road;
        std::vector<RecordEnd> records;
        int answer;
        const char* summary;
        int exitCode;
    };
    // The same status 11 ends both ways on a target-side map: with the flag set it is a mapped
    // record on a LUN already granted, without it a failure. Status 9 on a remap also needs the
    // flag, while the discover, unmap and release successes below have it false.
    const RecordEnd mapped{9, true}, reused{11, true}, notMapped{11, false};
    for (const Case& c : {
             Case{Road::TargetMap,
                  {mapped, reused},
                  0,
                  "2 records: 2 mapped (1 on a LUN already granted)",
                  kExitOk},
             Case{Road::TargetMap,
                  {mapped, mapped, notMapped},
                  0,
                  "3 records: 2 mapped, 1 failed (status 11 SnapMapRequested)",
                  kExitPartlyDone},
             // A map that stops half-way answers 1, an unmap 0: the records decide.
             Case{Road::TargetMap,
                  {mapped, notMapped, {0, false}},
                  1,
                  "3 records: 1 mapped, 2 failed (status 0 x1, 11 SnapMapRequested x1)",
                  kExitPartlyDone},
             Case{Road::TargetMap,
                  {notMapped},
                  1,
                  "1 record: 0 mapped, 1 failed (status 11 SnapMapRequested)",
                  kExitRequestFailed},
             Case{Road::TargetUnmap,
                  {{15, false}},
                  0,
                  "1 record: 0 unmapped, 1 failed (status 15 SnapUnmapRequested)",
                  kExitRequestFailed},
             // Every record got there, but the plug-in says the request failed.
             Case{Road::TargetMap, {mapped}, 1, "1 record: 1 mapped", kExitRequestFailed},
             // A remap marks every record 9 before it starts.
             Case{Road::Remap,
                  {{9, true}, {9, false}},
                  0,
                  "2 records: 1 remapped, 1 failed (status 9 SnapMapped)",
                  kExitPartlyDone},
             Case{Road::Discover, {{12, false}}, 0, "1 record: 1 found", kExitOk},
             Case{Road::Discover,
                  {{13, false}},
                  0,
                  "1 record: 0 found, 1 failed (status 13 SnapDiscoverRequested)",
                  kExitRequestFailed},
             Case{Road::TargetUnmap,
                  {{14, false}, {15, false}},
                  0,
                  "2 records: 1 unmapped, 1 failed (status 15 SnapUnmapRequested)",
                  kExitPartlyDone},
             // 11 is a success of the map alone.
             Case{Road::TargetUnmap,
                  {{11, true}},
                  0,
                  "1 record: 0 unmapped, 1 failed (status 11 SnapMapRequested)",
                  kExitRequestFailed},
             Case{Road::Release, {{18, false}, {18, false}}, 0, "2 records: 2 released", kExitOk},
         }) {
        SCOPED_TRACE(c.summary);
        const Outcome o = Tally(c.road, c.records);
        EXPECT_EQ(SummaryLine(c.road, o), c.summary);
        EXPECT_EQ(RequestExitStatus(c.answer, o), c.exitCode);
        // One remark is due for each entry of failed, so a road without remarks for one of its
        // failures shows up here.
        EXPECT_EQ(FailureRemarks(c.road, o).size(), o.failed.size());
    }
}

}  // namespace
