// The backend-neutral rules of what is ours in a target (core/Ownership.h):
// a LUN is ours only by number, backing and serial together, and a target is
// removed whole only after a look of this call that shows nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsitarget/core/Ownership.h"

using namespace ksso::scsitarget::core;

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a == b;
}

TEST(Ownership, ALunIsOursOnlyByNumberBackingAndSerial) {
    const std::vector<RecordedLun> recorded = {{1, "/a", "S1", true}, {2, "/b", "", false}};
    const struct {
        const char* what;
        ObservedLun observed;
        bool ours;
    } cases[] = {
        {"as recorded", {1, "/a", "S1"}, true},
        {"another serial", {1, "/a", "S9"}, false},
        {"another backing", {1, "/x", "S1"}, false},
        {"a number the record lacks", {3, "/a", "S1"}, false},
        {"still being made: any serial", {2, "/b", "beaf12"}, true},
        {"still being made, another backing", {2, "/x", "beaf12"}, false},
        {"never given its serial", {1, "/a", "beaf11", false}, true},
        {"never given its serial, another backing", {1, "/x", "beaf11", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ObservedLun> foreign = ForeignLuns({c.observed}, recorded, SameText);
        EXPECT_EQ(foreign.empty(), c.ours);
        EXPECT_EQ(OwnLunNumbers({c.observed}, recorded, SameText).size(), c.ours ? 1u : 0u);
    }
    EXPECT_EQ(DescribeLuns({{2, "/x", "S"}}), "LUN 2 (serial 'S', backed by '/x')");
}

TEST(Ownership, ATargetGoesWholeOnlyAfterALookShowsNothingElse) {
    EXPECT_EQ(HowToRemove(false, {}), Removal::LookFirst);
    EXPECT_EQ(HowToRemove(true, {}), Removal::WholeTarget);
    EXPECT_EQ(HowToRemove(true, {{2, "/x", "S"}}), Removal::OneByOne);
}

}  // namespace
