// A host framework may load and unload the plug-in many times in one
// process. Each of 1,000 loads (250 under the sanitizers) makes one target-side map through the
// real platform layers (configuration files, the service client, tgtadm runs, the grant records)
// and unloads again: the library must really leave, its logger must be built at every load, and
// nothing may be left behind: no heap, no descriptor, no thread, no mapping. Leaks of what the
// logger or a map allocates show up under LeakSanitizer in the sanitizer build.
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "FakeWorld.h"
#include "StressSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define KSSO_STRESS_ASAN 1
#endif

using namespace stress;

namespace {

#ifdef KSSO_STRESS_ASAN
// Loading the instrumented library costs the sanitizer about 10 ms alone, and
// its leak check needs only one leaking load to fail; the count and growth
// checks run in the plain build, which loads the full thousand times.
constexpr int kLoads = 250;
#else
constexpr int kLoads = 1000;
#endif
constexpr int kWarmUp = 50;  // one-time allocations of libc and libstdc++ settle
constexpr int kTargetSide = 1 << 5;

// A configuration in which a developer-snapshot map gets as far as the
// service's LUN step: tgtadm is /bin/true, so every run succeeds but tgt
// never shows the target it was asked to create.
class LoadUnloadTest : public fakes::FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        const std::string dir = dir_.path();
        state_ = dir + "/state";
        std::filesystem::create_directories(dir + "/devsnaps");
        WriteFile(dir + "/devsnaps/" + kUuid, "");
        WriteFile(dir + "/registry.ini",
                  "[Platform]\nsPhysicalMachine = storage-a\n"
                  "[ScsiTarget]\nsTgtadm = /bin/true\nsTgtdCommand =\n"
                  "sDevSnapDir = " +
                      dir +
                      "/devsnaps\n"
                      "sStateDir = " +
                      state_ + "\n");
        WriteFile(dir + "/clients.ini",
                  "[client 21]\ndevsnap_initiator_iqn = iqn.2026-12.com.example:mount-host\n"
                  "[subclient 12]\ndevsnap = 1\n");
        const char* old = std::getenv("KSSO_CONFIG_DIR");
        oldConfigDir_ = old != nullptr ? old : "";
        hadConfigDir_ = old != nullptr;
        ::setenv("KSSO_CONFIG_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (hadConfigDir_)
            ::setenv("KSSO_CONFIG_DIR", oldConfigDir_.c_str(), 1);
        else
            ::unsetenv("KSSO_CONFIG_DIR");
        FakeWorldTest::TearDown();
    }

    // One load, one map, one unload.
    void cycle(int i) {
        std::filesystem::remove_all(state_);
        fakes::ResetAll();  // the fakes' journal would grow
        fakes::FakeSnapInfo snap("snap");
        snap.uuid = kUuid;
        snap.values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;
        snap.values[KSSO::GET_VALUE_SUBCLINET_ID] = 12;
        snap.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = 21;
        fakes::FakeOSUtil os;
        KSSO::SnapInfo* snaps[] = {&snap, nullptr};
        {
            LoadedPlugin plugin(KSSO_PLUGIN_PATH);
            ASSERT_TRUE(plugin.loaded()) << plugin.error();
            ASSERT_NE(plugin.mapSnaps, nullptr);
            ASSERT_NE(plugin.logger, nullptr);
            // The logger holds only its implementation pointer; a built one
            // has it set (before any call: it is made at load).
            std::uintptr_t impl = 0;
            std::memcpy(&impl, plugin.logger, sizeof impl);
            ASSERT_NE(impl, 0u) << "o_logger not built at load " << i;

            ASSERT_EQ(plugin.mapSnaps(snaps, 1, &os), 1);
        }
        ASSERT_FALSE(StillLoaded(KSSO_PLUGIN_PATH)) << "still loaded after unload " << i;
        // The map went through the service client down to its LUN step.
        ASSERT_THAT(snap.logTexts(), testing::Contains(testing::HasSubstr("Failed to create LUN.")))
            << testing::PrintToString(snap.logTexts());
        ASSERT_EQ(snap.metadataWrites.size(), 1u);
    }

    static constexpr const char* kUuid = "0f0e0d0c-0b0a-0908-0706-050403020100";
    TempDir dir_;
    std::string state_;
    std::string oldConfigDir_;
    bool hadConfigDir_ = false;
};

TEST_F(LoadUnloadTest, EveryLoadLeavesNothingBehind) {
    ASSERT_FALSE(StillLoaded(KSSO_PLUGIN_PATH)) << "the test must load the plug-in itself";
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    const ProcessFootprint before = Footprint();
    for (int i = kWarmUp; i < kLoads; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    const ProcessFootprint after = Footprint();

    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
#ifndef KSSO_STRESS_ASAN
    // The sanitizer's allocator keeps freed memory in quarantine and maps
    // more as it goes; there, its leak check at exit stands in for these.
    EXPECT_EQ(after.mappings, before.mappings);
    EXPECT_LE(after.heapInUse - before.heapInUse, 16 * 1024)
        << "heap grew by " << after.heapInUse - before.heapInUse << " bytes over "
        << kLoads - kWarmUp << " loads";
    EXPECT_LE(after.rssKiB - before.rssKiB, 4 * 1024);
#endif
}

}  // namespace
