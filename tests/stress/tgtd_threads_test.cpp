// A host may call from several threads: eight threads of one process map and
// then unmap developer snapshots at once against one tgtd, through the real
// platform layers (configuration, tgtadm runs, the grant records and their
// lock). Afterwards tgt and the records agree; once every thread has unmapped,
// nothing is left. Run under ThreadSanitizer too.
#include <future>

#include "TgtdWorld.h"

using namespace stress;
using testing::IsEmpty;

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 3;

// Runs one request per thread, all released at once; the results in order.
template <class Step>
std::vector<int> AllAtOnce(std::vector<std::unique_ptr<Request>>& requests, Step step) {
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<int>> results;
    for (auto& r : requests) {
        Request* request = r.get();
        results.push_back(std::async(std::launch::async, [go, request, step] {
            go.wait();
            return step(*request);
        }));
    }
    start.set_value();
    std::vector<int> out;
    for (auto& f : results)
        out.push_back(f.get());
    return out;
}

TEST_F(TgtdTest, EightThreadsOfOneProcessMapAndUnmapAtOnce) {
    LoadedPlugin plugin(KSSO_PLUGIN_PATH);
    ASSERT_TRUE(plugin.loaded()) << plugin.error();
    std::vector<std::unique_ptr<Request>> requests;
    for (int t = 0; t < kThreads; ++t) {
        requests.push_back(std::make_unique<Request>(
            devSnaps("thread" + std::to_string(t), kPerThread), t % 2 ? kMountB : kMountA));
    }

    const std::vector<int> mapped =
        AllAtOnce(requests, [&plugin](Request& r) { return r.map(plugin); });
    EXPECT_EQ(mapped, std::vector<int>(kThreads, 0));
    EXPECT_THAT(disagreements(), IsEmpty());
    const TgtState state = ReadTgtState(*tgtd_, state_);
    EXPECT_EQ(state.shown.size(), size_t{kThreads} * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        for (const auto& r : requests[t]->records) {
            SCOPED_TRACE(r->uuid);
            EXPECT_EQ(r->status, KSSO::SnapMapped);
            const ksso::scsitarget::ShownTarget* target = ksso::scsitarget::FindTarget(
                state.shown, r->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN]);
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(target->acl, std::vector<std::string>{t % 2 ? kIqnB : kIqnA});
        }
    }

    const std::vector<int> unmapped =
        AllAtOnce(requests, [&plugin](Request& r) { return r.unmap(plugin); });
    EXPECT_EQ(unmapped, std::vector<int>(kThreads, 0));
    for (const auto& request : requests) {
        for (const auto& r : request->records)
            EXPECT_EQ(r->status, KSSO::SnapUnmapped) << r->uuid;
    }
    const TgtState after = ReadTgtState(*tgtd_, state_);
    EXPECT_THAT(after.shown, IsEmpty());
    EXPECT_THAT(after.records, IsEmpty());
    EXPECT_THAT(after.problems, IsEmpty());
}

}  // namespace
