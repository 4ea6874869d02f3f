// Every outside call a request makes (host records, the OS-utility object,
// the SCSI target service, the initiator library) is failed in turn, one per
// run, down every road for every kind of snapshot. Each failure must end the
// request the way the rules below say, with nothing crashed, leaked or left
// unreleased (the sanitizer build checks the memory).
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>

#include "FakeWorld.h"
#include "SweepWorld.h"

using namespace stress;

namespace {

constexpr int kSame = -100;  // as in the run without a failure

// What the failure of one call does to the request: the entry point's result,
// the status of the record the call was made for, the status of the records
// after it (those before it end as without the failure), a message the
// failure makes the plug-in log, and the 30-second waits it adds.
struct Rule {
    int result = kSame;
    int failing = kSame;
    int after = kSame;
    std::string message;
    int waits = 0;
};

using Rules = std::map<std::string, Rule>;

Rule Same(std::string message = "", int waits = 0) {
    return {kSame, kSame, kSame, std::move(message), waits};
}
// The request fails: the failing record and every later one end at status
// (for a request-wide call, the failing record is the first).
Rule Fails(int status, std::string message) {
    return {1, status, status, std::move(message), 0};
}
// The request fails only for the failing record and goes on with the others.
Rule Marks(int status, std::string message) {
    return {0, status, kSame, std::move(message), 0};
}

// Calls whose answer the plug-in never examines: failing them changes nothing.
void AddUnexamined(Rules& rules) {
    for (const char* call : {"setSnapStatus", "setMetadata", "setMappedSnapDevice", "logMessage",
                             "logText", "os.refreshISCSIInitiator", "svc.StartScsiService"})
        rules[call] = Same();
}

// The LUN details reader fails the record (UUID, host name); missing metadata
// only fails it on the initiator side, where the reader is strict.
void AddStrictDetails(Rules& rules, int status) {
    for (const char* call : {"getSnapUUID", "getMetadata(115)", "getMetadata(114)", "getValue(28)"})
        rules[call] = Fails(status, "Failed to get LUN details.");
}

void AddClientIQN(Rules& rules, int status, const std::string& message) {
    rules["getValue(4)"] = Fails(status, message);
    rules["getClientInitiatorIQN"] = Fails(status, message);
}

void AddTargetUnmap(Rules& rules, const std::string& noClientIQN) {
    AddClientIQN(rules, 15, noClientIQN);
    // A connection refused still leaves the client object; the fake service
    // behind it answers, so the unmap goes through.
    rules["svc.Initialize"] = Same("Failed to initialize KSScsiSrvClient with error[injected]");
    rules["getValue(1)"] = Same();
    rules["getSnapUUID"] = Fails(15, "Failed to get LUN details.");
    rules["getValue(28)"] = Fails(15, "Failed to get Target Host Name.");
    // Lenient: an unreadable value leaves its fields empty and the unmap goes on.
    rules["getMetadata(115)"] = Same("Failed to get Target IQN Metadata - SM_MDT_SCSI_TARGET_IQN.");
    rules["getMetadata(114)"] =
        Same("Failed to get LUN properties Metadata - SM_MDT_SCSI_LUN_PROP.");
    rules["svc.UnmapHost"] = Marks(15, "Failed to unmap host for Lun Num[");
    // Whose LUN has the number now, by its serial: unknown, it is not deleted.
    rules["svc.ListLuns"] = Marks(15, "Failed to list LUNs for target[");
    rules["svc.DeleteLun"] = Marks(15, "Failed to delete LUN Num[");
    rules["svc.DeleteTarget"] = Marks(15, "Failed to delete target[");
}

void AddDiscovery(Rules& rules) {
    rules["getValue(14)"] = Same();
    rules["getValue64(24)"] = Same();
    rules["getValue(1)"] = Same();
    rules["os.getLocalInitiatorIQN"] = Fails(13, "Failed to refresh local host iSCSI initiator.");
    AddStrictDetails(rules, 13);
    rules["ini.GetInstance"] = Fails(13, "Failed to instantiate KsISCSI lib instance.");
    rules["ini.AddTargetPortal"] = Fails(13, "Failed to refresh iSCSI Target Portal[");
    rules["ini.LoginTarget"] = Fails(13, "Failed to log in to iSCSI Target[");
    rules["ini.GetPhysicalDevice"] = Same("Failed to get physical device for iSCSI target[", 1);
    // It only tells the library which LUN to prove; it answers nothing.
    rules["ini.ExpectLun"] = Same();
}

void AddRelease(Rules& rules) {
    rules["getValue(14)"] = Same();
    rules["getValue(1)"] = Same();
    rules["getMappedSnapDevice"] = Same("Failed to get mapped snap device.");
    rules["getSnapDeviceDetails"] = Marks(19, "Failed to get snap device details for snap [");
    AddStrictDetails(rules, 19);
    // Without the initiator library only a soft unmount is possible; the
    // host shows neither device mounted.
    rules["ini.GetInstance"] = Same("Soft unmount successful.");
    rules["ini.LogoffTarget"] = Same("Failed to log off from iSCSI target[", 1);
    rules["ini.DeleteiSCSIIQNFromiSCSIAdmDb"] =
        Same("Failed to delete iSCSI IQN from iscsiadm database [");
    rules["os.getLocalInitiatorIQN"] = Same("Failed to refresh local host iSCSI initiator.");
}

void AddTargetMap(Rules& rules, Kind kind) {
    const std::string noClientIQN = "Failed to find ClientIQN for map operation.";
    // Flags that cannot be read are 0: the request takes the discovery road,
    // where the records hold no LUN details yet.
    rules["getValue(14)"] = kind == Kind::DevSnap ? Rule{0, 13, 13, "", 0}
                                                  : Fails(13, "Failed to discover mapped devices.");
    rules["getValue64(24)"] = Same();
    // A subclient that cannot be read is not a developer-snapshot one: the
    // hardware mapper maps the records instead.
    rules["getValue(1)"] = Same();
    rules["svc.Initialize"] = Fails(11, "Failed to initialize LUN mapper object.");
    AddClientIQN(rules, 11, noClientIQN);
    rules["svc.AddTarget"] = Fails(11, "Failed to add target");
    rules["svc.CreateLun"] = Fails(11, "Failed to create LUN. Err[injected]");
    rules["svc.MapHost"] = Fails(11, "Failed to map LUN to host, Lun Num[");
    rules["svc.ListLuns"] = Fails(11, "Failed to list luns for target[");
    rules["getSnapUUID"] = Fails(11, "Failed to get Snap UUID.");
    rules["getMappedSnapDevice"] = Fails(11, "Failed to get mapped snap device.");
}

Rules RulesFor(const Scenario& s) {
    Rules rules;
    AddUnexamined(rules);
    switch (s.road) {
        case Road::Map:
            AddTargetMap(rules, s.kind);
            break;
        case Road::Remap:
            rules["getValue(14)"] = Same();
            rules["svc.Initialize"] = Fails(9, "Failed to initialize LUN mapper object.");
            if (s.kind != Kind::DevSnap) {
                // No remap flag: the discovery road, which finds both devices.
                rules["getValue64(24)"] = {0, 12, 12, "", 0};
                rules["getValue(1)"] = Same();
                break;
            }
            rules["getValue64(24)"] = {0, 13, 13, "", 0};
            rules["getValue(1)"] = Fails(9, "Remap is only supported for Developer Snapshots.");
            AddClientIQN(rules, 9, "Failed to find ClientIQN for map operation.");
            rules["getSnapUUID"] = Fails(9, "Failed to get LUN details.");
            rules["getValue(28)"] = Fails(9, "Failed to get Target Host Name.");
            // Lenient: the remap goes on with an empty target name.
            rules["getMetadata(115)"] =
                Same("Failed to get Target IQN Metadata - SM_MDT_SCSI_TARGET_IQN.");
            // LUN 0 and no holder: the listing has no line for LUN 0.
            rules["getMetadata(114)"] = Fails(9, "Failed to find mapped IQN for : TargetIQN [");
            rules["svc.ListLuns"] = Fails(9, "Failed to list LUNs for target[");
            rules["svc.RemapLun2Host"] = Fails(9, "Failed to remap LUN to host, LUN Num[");
            break;
        case Road::Discover:
            AddDiscovery(rules);
            if (s.kind == Kind::DevSnap)
                rules["getValue(1)"] = {0, 12, 12, "", 0};  // the hardware mapper discovers
            break;
        case Road::UnmapTarget:
            if (s.kind == Kind::DevSnap) {
                AddTargetUnmap(rules, "Failed to find ClientIQN for map operation.");
                rules["getValue(14)"] = {0, 19, 19, "", 0};
            } else if (s.kind == Kind::Hardware) {
                AddTargetUnmap(rules, "Failed to find Client IQN for map operation.");
                rules["getMetadata(115)"] =
                    Same("No target found in unmap operation. Unmap successful.");
                rules["getValue(14)"] = {0, 18, 18, "", 0};
            } else {
                AddTargetUnmap(rules, "Failed to find Client IQN for unmap operation.");
                rules["getValue(14)"] = {0, 18, 18, "", 0};
            }
            break;
        case Road::Release:
            AddRelease(rules);
            if (s.kind == Kind::DevSnap)
                rules["getValue(1)"] = {0, 18, 18, "", 0};  // the hardware mapper logs off
            break;
    }
    return rules;
}

// The call without its record ("snap1.getMetadata(114)" -> "getMetadata(114)"),
// and the record it was made for: a host call's own record; the n-th service
// or initiator call of an operation is made for the n-th record, except the
// request-wide ones, which stand for the first.
std::pair<std::string, size_t> Split(const CallSite& site) {
    const std::string& l = site.label;
    if (l.compare(0, 4, "snap") == 0) {
        size_t dot = l.find('.');
        return {l.substr(dot + 1), std::stoul(l.substr(4, dot - 4))};
    }
    return {l, static_cast<size_t>(site.occurrence)};
}

struct Outcome {
    int result;
    std::vector<int> statuses;
};

class FaultSweepTest : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override { fakes::ResetAll(); }
    void TearDown() override {
        fakes::ResetAll();
        Plan().reset();
    }

    // One run of the request, failing the given calls.
    Outcome run(const std::vector<CallSite>& failing) {
        fakes::ResetAll();
        Plan().reset();
        world_ = std::make_unique<World>(GetParam());
        for (const CallSite& site : failing)
            Plan().fail(site);
        Plan().arm();
        Outcome o{world_->run(), world_->statuses()};
        seen_ = Plan().seen();
        for (const CallSite& c : InitiatorCallSites())
            seen_.push_back(c);
        return o;
    }

    // Objects the plug-in made for the call are gone when it returns.
    void expectReleased() {
        EXPECT_EQ(fakes::Service().clientsCreated, fakes::Service().clientsDestroyed);
        EXPECT_EQ(fakes::Initiator().instancesCreated, fakes::Initiator().instancesDestroyed);
        EXPECT_EQ(fakes::Config().platformInfosCreated, fakes::Config().platformInfosDestroyed);
    }

    std::unique_ptr<World> world_;
    std::vector<CallSite> seen_;
};

TEST_P(FaultSweepTest, EveryOutsideCallFailedInTurn) {
    const Outcome baseline = run({});
    const std::vector<CallSite> sites = seen_;
    ASSERT_FALSE(sites.empty());
    EXPECT_TRUE(fakes::Sleeps().empty());
    const Rules rules = RulesFor(GetParam());

    for (const CallSite& site : sites) {
        const auto [call, record] = Split(site);
        SCOPED_TRACE(site.label + " #" + std::to_string(site.occurrence));
        auto rule = rules.find(call);
        if (rule == rules.end()) {
            ADD_FAILURE() << "no rule says what a failing " << call << " does";
            continue;
        }
        const Rule& r = rule->second;
        const Outcome o = run({site});

        EXPECT_EQ(o.result, r.result == kSame ? baseline.result : r.result);
        std::vector<int> expected = baseline.statuses;
        for (size_t i = std::min(record, expected.size()); i < expected.size(); ++i) {
            const int status = i == record ? r.failing : r.after;
            if (status != kSame)
                expected[i] = status;
        }
        EXPECT_EQ(o.statuses, expected);
        if (!r.message.empty()) {
            EXPECT_THAT(world_->messages(), testing::Contains(testing::HasSubstr(r.message)));
        }
        EXPECT_EQ(fakes::Sleeps(), std::vector<unsigned int>(static_cast<size_t>(r.waits), 30000));
        expectReleased();
        // The failed call was reached, and made exactly once.
        EXPECT_EQ(std::count(seen_.begin(), seen_.end(), site), 1);
    }
}

// A failure takes the request down paths of its own (a failed release cleans
// up after itself, a flag that cannot be read changes the road); each call
// made there but not in the run without a failure is failed as well, on top
// of the first. Two failures have no rule of their own: the request must
// still answer 0 or 1, leave known statuses and release what it made.
TEST_P(FaultSweepTest, EveryCallOfAFailurePathFailedToo) {
    run({});
    const std::vector<CallSite> baseline = seen_;
    const std::set<CallSite> known(baseline.begin(), baseline.end());
    const std::set<int> statuses = {0,
                                    KSSO::SnapMapped,
                                    KSSO::SnapMapRequested,
                                    KSSO::SnapDeviceFound,
                                    KSSO::SnapDiscoverRequested,
                                    KSSO::SnapUnmapped,
                                    KSSO::SnapUnmapRequested,
                                    KSSO::SnapDeviceReleased,
                                    KSSO::SnapReleaseRequested};
    int pairs = 0;
    for (const CallSite& first : baseline) {
        run({first});
        const std::vector<CallSite> path = seen_;
        for (const CallSite& second : path) {
            if (known.count(second) != 0)
                continue;
            SCOPED_TRACE(first.label + " #" + std::to_string(first.occurrence) + " then " +
                         second.label + " #" + std::to_string(second.occurrence));
            ++pairs;
            const Outcome o = run({first, second});
            EXPECT_TRUE(o.result == 0 || o.result == 1) << o.result;
            for (int status : o.statuses)
                EXPECT_EQ(statuses.count(status), 1u) << status;
            expectReleased();
        }
    }
    RecordProperty("pairs", pairs);
}

INSTANTIATE_TEST_SUITE_P(AllRoads, FaultSweepTest, testing::ValuesIn(AllScenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return Name(info.param);
                         });

}  // namespace
