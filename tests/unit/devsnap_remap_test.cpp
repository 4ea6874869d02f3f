// Developer-snapshot remap: the grant of an existing LUN moves from the
// initiator that holds it (from metadata, or else from the service's listing)
// to the requesting client, and the LUN properties name the new holder.
#include <gmock/gmock.h>

#include "KSSnapSCSIServerLUNMapper.h"
#include "map_test_support.h"

using namespace fakes;
using namespace maptest;

namespace {

// These two names select the log lines compared below. The mapper's other functions log to the
// same record, and their lines would make exact comparisons fail.
const char* const kRemap = "reMapLUNs";
const char* const kFind = "findMappedIQN";
const std::string kDest = kClientIQN;
// Logged once per call, before the first record is handled, so it heads the expected log in the
// tests where a destination is configured.
const LogLine kDestLogged{0, kRemap, "Destination Client IQN [" + kDest + "]"};
const LogLine kQuerying{0, kRemap, "Could not find source IQN in metadata, querying SCSI Server"};

using Metadata = std::vector<std::pair<int, std::string>>;

class DevSnapRemapTest : public MapperTest<KSSnapSCSIServerNativeSnapMapper> {
protected:
    // n mapped records: target iqn.t<i>, LUN 5+i, serial S<i>, held by q<i>.
    KSSnapSCSIServerNativeSnapMapper& connectMapped(int n) {
        // Properties are stored as number, serial and holder joined by bars. Record 1 gets target
        // iqn.t1 in entry 115 and "6|S1|q1" in entry 114, so its remap should move LUN 6 away from
        // q1.
        auto& m = connect(n);
        for (int i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            rec(i).metadata[115] = "iqn.t" + k;
            rec(i).metadata[114] = std::to_string(5 + i) + "|S" + k + "|q" + k;
        }
        return m;
    }

    // The lines of both remap functions, in order.
    std::vector<LogLine> remapLogs() {
        // Only record 0 is read because the mapper logs there for the whole request. The fault
        // tests below rely on this: messages about record 1 are also expected in record 0.
        std::vector<LogLine> out;
        for (const LogLine& l : rec(0).logs) {
            if (l.function == kRemap || l.function == kFind)
                out.push_back(l);
        }
        return out;
    }
};

TEST_F(DevSnapRemapTest, MovesEachGrantFromTheInitiatorNamedInTheMetadata) {
    auto& m = connectMapped(2);
    ASSERT_EQ(m.reMapLUNs(snaps(), count()), 0);

    // Two remaps and no ListLuns: a holder named in the metadata is used as it stands, without
    // asking the service.
    EXPECT_EQ(Service().ops(), (std::vector<std::string>{"RemapLun2Host", "RemapLun2Host"}));
    ExpectStandardHeaders();
    std::vector<std::string> steps;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string k = std::to_string(i);
        const std::string lun = std::to_string(5 + i);
        const ServiceCall r = Service().calls[static_cast<size_t>(i)];
        EXPECT_EQ(r.lunNum, 5 + i);
        EXPECT_EQ(r.targetIqn, "iqn.t" + k);
        EXPECT_EQ(r.sourceIqn, "q" + k);
        EXPECT_EQ(r.destIqn, kDest);
        // Only the holder changes; the target IQN is left alone.
        EXPECT_EQ(rec(i).metadataWrites, (Metadata{{114, lun + "|S" + k + "|" + kDest}}));
        EXPECT_EQ(rec(i).statusWrites, std::vector<int>{9});
        // The order matters as much as the calls. The service moves the grant first, then the
        // metadata names the new holder, then the status is set, and record 0 is finished before
        // record 1 starts. A refused remap therefore leaves metadata that still names the old
        // holder.
        steps.insert(steps.end(),
                     {"svc.RemapLun2Host(iqn.t" + k + "," + lun + ",q" + k + "," + kDest + ")",
                      "snap" + k + ".setMetadata(114," + lun + "|S" + k + "|" + kDest + ")",
                      "snap" + k + ".setSnapStatus(9)"});
    }
    EXPECT_EQ(Steps({"svc.", ".setMetadata", ".setSnapStatus"}), steps);
    // A remap that succeeds adds no line of its own, so two records still produce the single
    // destination line.
    EXPECT_EQ(remapLogs(), std::vector<LogLine>{kDestLogged});
}

TEST_F(DevSnapRemapTest, ASecondRemapTakesItsSourceFromTheFirstOnesMetadata) {
    auto& m = connectMapped(1);
    ASSERT_EQ(m.reMapLUNs(snaps(), count()), 0);
    const std::string second = "iqn.2026-12.com.example:second-host";
    // The destination is looked up again on each call, so changing the configuration between two
    // calls redirects the second one without a new mapper.
    Config().clients[kMountHostId].devsnapIQN = second;
    ASSERT_EQ(m.reMapLUNs(snaps(), count()), 0);

    // No listing was needed, which shows that the second source came from the properties the first
    // remap wrote: "5|S0|q0" became "5|S0|" plus kDest, and that third field is read back as the
    // holder.
    EXPECT_TRUE(Service().callsOf("ListLuns").empty());
    const std::vector<ServiceCall> remaps = Service().callsOf("RemapLun2Host");
    ASSERT_EQ(remaps.size(), 2u);
    EXPECT_EQ(remaps[0].sourceIqn, "q0");
    EXPECT_EQ(remaps[0].destIqn, kDest);
    EXPECT_EQ(remaps[1].sourceIqn, kDest);
    EXPECT_EQ(remaps[1].destIqn, second);
    EXPECT_EQ(rec(0).metadata[114], "5|S0|" + second);
}

TEST_F(DevSnapRemapTest, MissingLunPropertiesAreLookedUpOnTheServiceAsLunZero) {
    auto& m = connectMapped(1);
    // With entry 114 gone there is no number, serial or holder. The target in entry 115 remains,
    // which is enough to ask the service for a listing.
    rec(0).metadata.erase(114);
    // A listing line has fields separated by '#'; the second is the initiator and the third the
    // LUN number. The number here must be 0, since that is what the mapper searches for when it
    // has none.
    Service().listings.push_back({"x#q9#0"});
    ASSERT_EQ(m.reMapLUNs(snaps(), count()), 0);

    const std::vector<ServiceCall> remaps = Service().callsOf("RemapLun2Host");
    ASSERT_EQ(remaps.size(), 1u);
    EXPECT_EQ(remaps[0].lunNum, 0);
    EXPECT_EQ(remaps[0].sourceIqn, "q9");
    // The empty serial keeps its place between the bars, so the holder is still the third field
    // when the properties are read again.
    EXPECT_EQ(rec(0).metadata[114], "0||" + kDest);
}

TEST_F(DevSnapRemapTest, ACountOfZeroOnlyResolvesTheDestination) {
    auto& m = connectMapped(1);
    // The count governs, not the array: one mapped record is present, yet the service is not
    // called.
    EXPECT_EQ(m.reMapLUNs(snaps(), 0), 0);
    EXPECT_TRUE(Service().calls.empty());
    EXPECT_EQ(remapLogs(), std::vector<LogLine>{kDestLogged});
}

TEST_F(DevSnapRemapTest, WithoutADestinationNothingIsTouched) {
    auto& m = connectMapped(2);
    // Removed after connecting, so only the lookup made by reMapLUNs itself is affected.
    removeClientIQN();
    EXPECT_EQ(m.reMapLUNs(snaps(), count()), 1);
    EXPECT_EQ(remapLogs(),
              (std::vector<LogLine>{{2, kRemap, "Failed to find ClientIQN for map operation."}}));
    EXPECT_TRUE(Service().calls.empty());
    // Record 0 carries the error line, so its call list cannot be expected empty; its metadata
    // reads are checked instead. Record 1 must show no call at all, because the destination is
    // resolved before the loop over the records.
    EXPECT_TRUE(rec(0).metadataReads.empty());
    EXPECT_TRUE(rec(1).calls.empty());
}

TEST_F(DevSnapRemapTest, FindMappedIQNEmptiesItsOutputWhenNothingIsListed) {
    auto& m = connectMapped(1);
    // The output starts non-empty so that clearing it can be told from leaving it alone. A caller
    // that reuses the string must not mistake an old source for a found one.
    std::string lun = "5", target = "iqn.t0", source = "stale";
    EXPECT_FALSE(m.findMappedIQN(lun, target, source));
    EXPECT_EQ(source, "");
}

// The LUN properties of a record name no holder: the listing decides.
struct Lookup {
    std::string name;
    std::vector<std::string> listing;
    std::string source;  // empty: no source found
    // What findMappedIQN logs, expected between the "querying" line and the closing line of
    // reMapLUNs.
    std::vector<LogLine> findLogs;
};
void PrintTo(const Lookup& l, std::ostream* os) {
    *os << l.name;
}

LogLine Counted(int n) {
    return {0, kFind, "No. of LUNs found[" + std::to_string(n) + "] for Target[iqn.t0]"};
}
LogLine Line(const std::string& line) {
    return {0, kFind, "LUN Str [" + line + "]"};
}

class DevSnapRemapLookupTest : public DevSnapRemapTest,
                               public testing::WithParamInterface<Lookup> {};

TEST_P(DevSnapRemapLookupTest, TakesTheSourceFromTheListingLineOfTheLun) {
    const Lookup& c = GetParam();
    auto& m = connectMapped(1);
    // Two fields only: the number and the serial are known but the holder is missing, which is
    // what sends the mapper to the listing.
    rec(0).metadata[114] = "5|S0";
    Service().listings.push_back(c.listing);
    const bool found = !c.source.empty();
    EXPECT_EQ(m.reMapLUNs(snaps(), count()), found ? 0 : 1);

    const std::vector<ServiceCall> listed = Service().callsOf("ListLuns");
    // One listing must suffice, whether or not it holds the LUN; a failed search is not repeated.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].command, "llt");
    EXPECT_EQ(listed[0].args, std::string(" -h ") + kHost + " -llt -ti iqn.t0");

    std::vector<LogLine> logs = {kDestLogged, kQuerying};
    logs.insert(logs.end(), c.findLogs.begin(), c.findLogs.end());
    const std::vector<ServiceCall> remaps = Service().callsOf("RemapLun2Host");
    if (found) {
        logs.push_back(
            {0, kRemap, "Found SourceIQN [" + c.source + "] for TargetIQN [iqn.t0], LUN Num [5]"});
        ASSERT_EQ(remaps.size(), 1u);
        EXPECT_EQ(remaps[0].lunNum, 5);
        EXPECT_EQ(remaps[0].sourceIqn, c.source);
        // The source found is passed to the service but not stored. "5|S0" gains the destination
        // as its third field.
        EXPECT_EQ(rec(0).metadataWrites, (Metadata{{114, "5|S0|" + kDest}}));
        EXPECT_EQ(rec(0).statusWrites, std::vector<int>{9});
    } else {
        // Without a source there is nothing to move the grant from, so the call answers 1 before
        // the remap and leaves the record as it was.
        logs.push_back(
            {2, kRemap, "Failed to find mapped IQN for : TargetIQN [iqn.t0], LUN Num [5]"});
        EXPECT_TRUE(remaps.empty());
        EXPECT_TRUE(rec(0).metadataWrites.empty());
        EXPECT_TRUE(rec(0).statusWrites.empty());
    }
    EXPECT_EQ(remapLogs(), logs);
}

// The number must match as a whole field and as text: neither 50, 15 nor 05 matches LUN 5. Lines
// are read in order until one matches or is malformed. "x#q1" has too few fields and ends the
// search although the next line would match, while a malformed line after the match is not
// reached. An empty listing logs nothing, not even a count of zero.
INSTANTIATE_TEST_SUITE_P(
    Listings, DevSnapRemapLookupTest,
    testing::Values(
        Lookup{"OnlyLine", {"x#q1#5"}, "q1", {Counted(1), Line("x#q1#5")}},
        Lookup{"AfterOtherLuns",
               {"a#o1#3", "b#o2#50", "c#o3#15", "x#q1#5"},
               "q1",
               {Counted(4), Line("a#o1#3"), Line("b#o2#50"), Line("c#o3#15"), Line("x#q1#5")}},
        Lookup{"TrailingSeparatorDropped", {"x#q1#5#"}, "q1", {Counted(1), Line("x#q1#5#")}},
        Lookup{"NumberComparedAsText", {"x#q1#05"}, "", {Counted(1), Line("x#q1#05")}},
        Lookup{"InvalidLineBeforeTheMatchStops",
               {"x#q1", "x#q2#5"},
               "",
               {Counted(2), Line("x#q1"), {2, kFind, "Invalid LUN string format [x#q1]"}}},
        Lookup{"InvalidLineAfterTheMatchIsNeverRead",
               {"x#q1#5", "x#q2#5#6"},
               "q1",
               {Counted(2), Line("x#q1#5")}},
        Lookup{"EmptyListing", {}, "", {}}),
    [](const testing::TestParamInfo<Lookup>& i) { return i.param.name; });

// One step failed on the second of three records.
struct RemapFault {
    std::string name;
    // Runs after connectMapped and receives record 1. Faults of the service ignore the record and
    // are set on the shared fake.
    std::function<void(FakeSnapInfo& failing)> inject;
    // A refused remap answers -1; missing details or a missing source answer 1.
    int result;
    // Service calls made for the second record, after the one remap that succeeded for the first.
    std::vector<std::string> failingOps;
    std::vector<LogLine> failingLogs;
};
void PrintTo(const RemapFault& f, std::ostream* os) {
    *os << f.name;
}

class DevSnapRemapFaultTest : public DevSnapRemapTest,
                              public testing::WithParamInterface<RemapFault> {};

TEST_P(DevSnapRemapFaultTest, StopsAtTheFailingRecordKeepingEarlierRemaps) {
    const RemapFault& f = GetParam();
    auto& m = connectMapped(3);
    f.inject(rec(1));
    EXPECT_EQ(m.reMapLUNs(snaps(), count()), f.result);

    std::vector<std::string> ops = {"RemapLun2Host"};
    ops.insert(ops.end(), f.failingOps.begin(), f.failingOps.end());
    EXPECT_EQ(Service().ops(), ops);
    // Nothing is rolled back: record 0 keeps its new holder and status 9 although the whole call
    // fails.
    EXPECT_EQ(rec(0).metadataWrites, (Metadata{{114, "5|S0|" + kDest}}));
    EXPECT_EQ(rec(0).statusWrites, std::vector<int>{9});
    EXPECT_TRUE(rec(1).metadataWrites.empty());
    EXPECT_TRUE(rec(1).statusWrites.empty());
    // The third record has no call of any kind, so the loop ends at the failure and does not skip
    // past it.
    EXPECT_TRUE(rec(2).calls.empty());

    std::vector<LogLine> logs = {kDestLogged};
    logs.insert(logs.end(), f.failingLogs.begin(), f.failingLogs.end());
    EXPECT_EQ(remapLogs(), logs);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, DevSnapRemapFaultTest,
    testing::Values(
        RemapFault{"LunDetails",
                   [](FakeSnapInfo& s) { s.uuidAnswer = 1; },
                   1,
                   {},
                   {{2, kRemap, "Failed to get LUN details."}}},
        RemapFault{
            "ListLuns",
            [](FakeSnapInfo& s) {
                // Dropping the holder forces a lookup for this record. Record 0 still names its
                // own, so the failing listing is the first one, index 0. In the next case the
                // index is 1, because record 0 has already used remap 0.
                s.metadata[114] = "6|S1";
                Service().failCall("ListLuns", 0);
            },
            1,
            {"ListLuns"},
            {kQuerying,
             {2, kFind, "Failed to list LUNs for target[iqn.t1]. Err[service refused]"},
             {2, kRemap, "Failed to find mapped IQN for : TargetIQN [iqn.t1], LUN Num [6]"}}},
        RemapFault{"RemapLun2Host",
                   [](FakeSnapInfo&) { Service().failCall("RemapLun2Host", 1); },
                   -1,
                   {"RemapLun2Host"},
                   {{2, kRemap,
                     "Failed to remap LUN to host, LUN Num[6], Target[iqn.t1], Source IQN[q1], "
                     "Destination IQN[" +
                         kDest + "]. Err[service refused]"}}}),
    [](const testing::TestParamInfo<RemapFault>& i) { return i.param.name; });

}  // namespace
