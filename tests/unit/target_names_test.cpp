// Target names: the prefix, the GUID text and the three name forms.
#include <gmock/gmock.h>

#include <chrono>
#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeWorld.h"
#include "KSSnapSCSIServerUtils.h"
#include "child_process.h"

using namespace fakes;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Takes generated target names apart: After() strips the prefix, IsGuid() checks the next 36
// characters, and the remainder is compared literally. The random part can be checked just for its
// form and for being different from other draws, also across threads and across a fork. Output
// strings often start with old content, which shows that the functions replace it instead of
// appending.
const std::string kBase = ScsiServerTargetIqnBase;
const std::string kSnapPrefix = kBase + "ks.snap.";
// 32 hex digits and four separators.
constexpr size_t kGuidSize = 36;

// The canonical text of a version-4 UUID, with `sep` between its groups.
bool IsGuid(const std::string& s, char sep = '-') {
    // The length is tested first, so the indexes that follow are within the string. Position 14
    // holds the version digit, position 19 the variant, which is 8, 9, a or b.
    if (s.size() != kGuidSize || s[14] != '4' ||
        std::string("89ab").find(s[19]) == std::string::npos)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the separators at these positions.
        bool isSep = i == 8 || i == 13 || i == 18 || i == 23;
        // Upper-case digits are refused, as the names have to be lower case.
        bool ok =
            isSep ? s[i] == sep : (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
        if (!ok)
            return false;
    }
    return true;
}

// What follows `prefix` in `name`, or a marker when name does not start with it.
std::string After(const std::string& prefix, const std::string& name) {
    // The marker is 16 characters long, so IsGuid() rejects it and the failure output shows what
    // went wrong.
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size())
                                                       : "<missing prefix>";
}

TEST(TargetIqnBaseTest, IsALowerCaseIqnPrefix) {
    // The whole text has to match: a year and month, a domain of at least two labels, and the
    // closing colon to which the names are appended.
    EXPECT_THAT(kBase, MatchesRegex("iqn\\.[0-9]{4}-[0-9]{2}\\.[a-z0-9-]+(\\.[a-z0-9-]+)+:"));
}

TEST(GuidTest, IsAFreshVersion4TextOnEveryCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string g = "previous content";
        GenerateGUID(g);
        ASSERT_TRUE(IsGuid(g)) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GuidTest, DrawsFromSeveralThreadsStayDistinct) {
    constexpr int kThreads = 8, kEach = 500;
    // One slot per thread, allocated before the threads start, so they can store their results
    // without a lock.
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string g;
                GenerateGUID(g);
                drawn[t].push_back(g);
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<std::string> seen;
    for (const auto& v : drawn)
        for (const std::string& g : v) {
            ASSERT_TRUE(IsGuid(g)) << g;
            seen.insert(g);
        }
    // 8 threads with 500 draws give 4000 different texts; one duplicate would make the set
    // smaller.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// "Snap_A-01" becomes ".snap.a-01": letters are lowered, the underscore turns into a dot, and the
// hyphen stays. The GUID before it makes two names for the same device differ.
TEST(DeviceTargetTest, FoldsTheDeviceTextAndKeepsHyphens) {
    std::string a = "previous content", b;
    GetScsiTargetIdForDevice("Snap_A-01", a);
    GetScsiTargetIdForDevice("Snap_A-01", b);
    std::string rest = After(kBase, a);
    EXPECT_TRUE(IsGuid(rest.substr(0, kGuidSize))) << a;
    EXPECT_EQ(rest.substr(kGuidSize), ".snap.a-01");
    EXPECT_NE(a, b);
}

TEST(DevSnapTargetTest, IsThePrefixAndADottedGuid) {
    std::string a = "previous content", b;
    GetScsiTargetIdForDevSnap(a);
    GetScsiTargetIdForDevSnap(b);
    // The date in the prefix keeps its hyphen; the GUID part has none.
    EXPECT_TRUE(IsGuid(After(kBase, a), '.')) << a;
    EXPECT_NE(a, b);
}

// A forked child starts with a copy of the parent's generator: unless it
// reseeds, both draw the same GUIDs next and name the same targets.
TEST(DevSnapTargetTest, AForkedChildNamesOtherTargetsThanItsParent) {
    constexpr int kDraws = 4;
    std::string loaded;
    GetScsiTargetIdForDevSnap(loaded);  // the generator exists and has a state to copy

    // The child has its own memory, so its names come back as lines of text through the report
    // descriptor.
    child_process::Outcome child = child_process::RunInChild(
        [](int reportFd) {
            std::string names;
            for (int i = 0; i < kDraws; ++i) {
                std::string name;
                GetScsiTargetIdForDevSnap(name);
                names += name + "\n";
            }
            return child_process::WriteAll(reportFd, names) ? 0 : 1;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.describe();

    std::set<std::string> parentNames;
    for (int i = 0; i < kDraws; ++i) {
        std::string name;
        GetScsiTargetIdForDevSnap(name);
        parentNames.insert(name);
    }
    std::istringstream childLines(child.report);
    int childDraws = 0;
    for (std::string name; std::getline(childLines, name); ++childDraws) {
        EXPECT_TRUE(IsGuid(After(kBase, name), '.')) << name;
        EXPECT_EQ(parentNames.count(name), 0u) << "parent and child both named " << name;
    }
    // Without this count an empty or short report would pass, since the loop above would have
    // little or nothing to check.
    EXPECT_EQ(childDraws, kDraws);
}

// The ids include a negative one and the smallest long long, whose text must come out in full. The
// sub number is set to 7 to show that it stays out of the name.
TEST(SnapDeviceTargetTest, UnflaggedNameIsTheIdAloneOnEveryCall) {
    for (long long id : {42LL, -5LL, LLONG_MIN}) {
        SCOPED_TRACE(id);
        FakeSnapInfo snap;
        snap.snapId = id;
        snap.subNumber = 7;
        std::string a = "previous content", b;
        GetScsiTargetIdForSnapDevice(&snap, a);
        GetScsiTargetIdForSnapDevice(&snap, b);
        EXPECT_EQ(a, kSnapPrefix + std::to_string(id));
        EXPECT_EQ(a, b);
        // Two calls for each of the two names: the flag is tested anew each time, and the sub
        // number is not read.
        EXPECT_THAT(snap.calls, ElementsAre("testSnapFlag(32768)", "getSnapId",
                                            "testSnapFlag(32768)", "getSnapId"));
        EXPECT_TRUE(snap.logs.empty());
    }
}

TEST(SnapDeviceTargetTest, FlaggedNameCarriesAGuidTheIdAndTheNumber) {
    FakeSnapInfo snap;
    snap.multiTargetFlag = true;
    snap.snapId = 42;
    snap.subNumber = 7;
    std::string a = "previous content", b;
    GetScsiTargetIdForSnapDevice(&snap, a);
    std::string rest = After(kSnapPrefix, a);
    EXPECT_TRUE(IsGuid(rest.substr(0, kGuidSize))) << a;
    EXPECT_EQ(rest.substr(kGuidSize), ".42.7");
    // The sub number is read before the id, although the id comes first in the name.
    EXPECT_THAT(snap.calls, ElementsAre("testSnapFlag(32768)", "getSnapSubNumber", "getSnapId"));

    snap.subNumber = -7;
    GetScsiTargetIdForSnapDevice(&snap, b);
    std::string restB = After(kSnapPrefix, b);
    // The minus sign is kept, so sub numbers 7 and -7 give different endings.
    EXPECT_EQ(restB.substr(kGuidSize), ".42.-7");
    // The GUID is drawn per call, not kept per record.
    EXPECT_NE(rest.substr(0, kGuidSize), restB.substr(0, kGuidSize));
    EXPECT_TRUE(snap.logs.empty());
}

}  // namespace
