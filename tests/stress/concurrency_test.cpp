// A host may call the plug-in from several threads. Eight threads each take
// their own snapshots through every road at once (target-side map, discovery,
// release, remap, unmap), against fakes that serialise their own calls. Run
// under ThreadSanitizer, which sees the plug-in's memory but not the fakes'.
#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeWorld.h"
#include "KSSOSCSIServer.h"

using namespace fakes;

namespace {

// Eight threads over three kinds give each kind at least two threads, so calls of the same kind
// overlap as well as calls of different kinds.
constexpr int kThreads = 8;
constexpr int kRounds = 12;
constexpr int kRecords = 3;
constexpr int kTargetSide = 1 << 5;
constexpr long long kRemapFlag = 1LL << 37;
// These ids only have to agree between the records a Caller fills in and the Config() entries the
// test makes; a mismatch leaves the plug-in looking up a host or subclient that was never set up.
constexpr int kMountHostId = 21;
constexpr int kServerHostId = 7;
constexpr int kDevSnapSubclient = 12;
constexpr int kOtherSubclient = 13;

enum class Kind { DevSnap, Hardware, PseudoBlock };

// One thread's request: its own records and OS-utility object.
class Caller {
public:
    // The remainder picks the kind: threads 0, 3 and 6 take DevSnap, 1, 4 and 7 Hardware, 2 and 5
    // PseudoBlock.
    Caller(int thread, int round) : kind_(static_cast<Kind>(thread % 3)) {
        // Names, UUIDs, devices and snapIds are distinct across the whole run. Thread 1, round 2,
        // record 0 gets snapId (1 * 12 + 2) * 3 + 0 + 1 = 43; the ids run from 1 to 288 without
        // gaps.
        for (int i = 0; i < kRecords; ++i) {
            const std::string id =
                std::to_string(thread) + "-" + std::to_string(round) + "-" + std::to_string(i);
            records_.push_back(std::make_unique<FakeSnapInfo>("t" + id));
            FakeSnapInfo& r = *records_.back();
            r.uuid = "uuid-" + id;
            r.mappedDevice = "/dev/snap-" + id;
            // Unique per record, so the hardware targets of two threads differ.
            r.snapId = (thread * kRounds + round) * kRecords + i + 1;
            r.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kServerHostId;
            ptrs_.push_back(&r);
        }
        // The array ends in a null entry that kRecords does not count.
        ptrs_.push_back(nullptr);
        // Request-wide values are set on the first record alone, as flags() does later. Hardware
        // and PseudoBlock share a subclient and differ only in engineId.
        FakeSnapInfo& first = *records_.front();
        first.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
        first.values[KSSO::GET_VALUE_SUBCLINET_ID] =
            kind_ == Kind::DevSnap ? kDevSnapSubclient : kOtherSubclient;
        first.engineId = kind_ == Kind::PseudoBlock ? 53 : 0;
    }

    // Every road in the order a snapshot's life takes them; the failures as text.
    std::vector<std::string> live() {
        std::vector<std::string> problems;
        // Checks the entry point's result and then every record's status. Problems are gathered as
        // text, so the worker threads make no gtest assertions themselves.
        auto expect = [&](const char* step, int result, int status) {
            if (result != 0)
                problems.push_back(std::string(step) + " answered " + std::to_string(result));
            for (auto& r : records_) {
                if (r->status != status)
                    problems.push_back(std::string(step) + ": " + r->name + " has status " +
                                       std::to_string(r->status));
            }
        };
        const bool devSnap = kind_ == Kind::DevSnap;
        // The flags choose the road, since ksso_mapSnaps serves map, discovery and remap alike.
        // Each step relies on the state the previous one left in the records, so the order
        // matters.
        flags(kTargetSide, 0);
        expect("map", ksso_mapSnaps(ptrs_.data(), kRecords, &os_), KSSO::SnapMapped);
        flags(0, 0);
        expect("discover", ksso_mapSnaps(ptrs_.data(), kRecords, &os_),
               devSnap ? KSSO::SnapDiscoverRequested : KSSO::SnapDeviceFound);
        expect("release", ksso_unmapSnaps(ptrs_.data(), kRecords, &os_),
               devSnap ? KSSO::SnapReleaseRequested : KSSO::SnapDeviceReleased);
        // Only developer snapshots are remapped, which brings them back to SnapMapped; the other
        // kinds go from released straight to the unmap.
        if (devSnap) {
            flags(0, kRemapFlag);
            expect("remap", ksso_mapSnaps(ptrs_.data(), kRecords, &os_), KSSO::SnapMapped);
        }
        flags(kTargetSide, 0);
        expect("unmap", ksso_unmapSnaps(ptrs_.data(), kRecords, &os_), KSSO::SnapUnmapped);
        // Runs after the unmap, so the target name must still be in the metadata. Two records
        // without one would both read as empty and be reported as sharing.
        for (auto& r : records_) {
            const std::string& target = r->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN];
            if (!targets_.insert(target).second)
                problems.push_back(r->name + " shares its target " + target);
        }
        return problems;
    }

    const std::set<std::string>& targets() const { return targets_; }

private:
    // Sets both values on every call, so no flag from an earlier step carries over.
    void flags(int volume, long long action) {
        records_.front()->values[KSSO::GET_VALUE_VOLUME_FLAGS] = volume;
        records_.front()->values64[KSSO::GET_SNAP_ACTION_FLAGS] = action;
    }

    Kind kind_;
    std::vector<std::unique_ptr<FakeSnapInfo>> records_;
    // Points into the objects records_ owns; they stay put when that vector grows because each is
    // allocated separately.
    std::vector<KSSO::SnapInfo*> ptrs_;
    FakeOSUtil os_;
    std::set<std::string> targets_;
};

struct ThreadResult {
    std::vector<std::string> problems;
    std::set<std::string> targets;
};

class ConcurrencyTest : public FakeWorldTest {};

TEST_F(ConcurrencyTest, EightThreadsTakeTheirOwnSnapshotsThroughEveryRoad) {
    // The shared configuration is filled before any thread starts, so the workers find it
    // complete.
    Config().clients[kMountHostId].devsnapIQN = "iqn.2026-12.com.example:mount-host";
    Config().clients[kServerHostId].hostname = "storage-a.example";
    Config().subclients[kDevSnapSubclient] = {0, true};
    Config().subclients[kOtherSubclient] = {0, false};

    std::promise<void> start;
    // Each worker holds its own copy of the shared future and blocks on it until set_value()
    // releases them together.
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<ThreadResult>> results;
    for (int t = 0; t < kThreads; ++t) {
        // The explicit launch policy matters: a deferred task would run inside get(), one after
        // another, and nothing would overlap.
        results.push_back(std::async(std::launch::async, [t, go] {
            go.wait();
            ThreadResult out;
            for (int round = 0; round < kRounds; ++round) {
                Caller caller(t, round);
                for (std::string& p : caller.live())
                    out.problems.push_back(std::move(p));
                // A target reused by two rounds of one thread collapses in this set, which leaves
                // the total below short.
                out.targets.insert(caller.targets().begin(), caller.targets().end());
            }
            return out;
        }));
    }
    start.set_value();

    // A multiset keeps a name that two threads both report, so the comparison with a plain set can
    // reveal it.
    std::multiset<std::string> targets;
    for (auto& f : results) {
        // get() waits for the worker and rethrows what it threw; after the loop no worker is still
        // calling the fakes whose records are read below.
        ThreadResult r = f.get();
        EXPECT_THAT(r.problems, testing::IsEmpty());
        targets.insert(r.targets.begin(), r.targets.end());
    }

    // No two snapshots of any thread met in one target.
    const size_t snapshots = size_t{kThreads} * kRounds * kRecords;
    // 8 * 12 * 3 = 288. The size catches repeats within a thread, the distinct count on the next
    // line those between threads.
    EXPECT_EQ(targets.size(), snapshots);
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), snapshots);
    // Everything made was taken down again, target by target.
    std::multiset<std::string> added, deleted;
    // Compared as multisets, so call order is ignored but a target added twice must also be
    // deleted twice.
    for (const ServiceCall& c : Service().callsOf("AddTarget"))
        added.insert(c.targetIqn);
    for (const ServiceCall& c : Service().callsOf("DeleteTarget"))
        deleted.insert(c.targetIqn);
    EXPECT_EQ(added, deleted);
    // Ties the service's calls to the records: each target named in the metadata was added exactly
    // once, and no others were.
    EXPECT_EQ(std::multiset<std::string>(added.begin(), added.end()), targets);
    EXPECT_EQ(Service().callsOf("CreateLun").size(), Service().callsOf("DeleteLun").size());
    EXPECT_EQ(Service().clientsCreated, Service().clientsDestroyed);
    EXPECT_EQ(Initiator().instancesCreated, Initiator().instancesDestroyed);
    EXPECT_EQ(Config().platformInfosCreated, Config().platformInfosDestroyed);
    // An empty list means no road fell into a waiting path.
    EXPECT_TRUE(Sleeps().empty());
}

}  // namespace
