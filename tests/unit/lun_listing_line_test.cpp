// Splitting the service's LUN listing lines: "<serial>#<initiator>#<lun>".
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "KSSnapSCSIServerUtils.h"

namespace {

struct LineCase {
    std::string line;
    std::vector<std::string> fields;
};

class LunListingLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LunListingLineTest, SplitsAtEveryHashDroppingOnlyTheFieldAfterAFinalHash) {
    EXPECT_EQ(SplitLunListingLine(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LunListingLineTest,
    ::testing::Values(LineCase{"S1#iqn.q#5", {"S1", "iqn.q", "5"}},
                      LineCase{"S1#iqn.q#5#", {"S1", "iqn.q", "5"}},
                      LineCase{"S1##5", {"S1", "", "5"}},  // a LUN granted to nobody
                      LineCase{"#iqn.q#5", {"", "iqn.q", "5"}},
                      LineCase{"S1#iqn.q", {"S1", "iqn.q"}}, LineCase{"S1#iqn.q#", {"S1", "iqn.q"}},
                      LineCase{"S1#iqn.q#5#x", {"S1", "iqn.q", "5", "x"}},
                      LineCase{"S1#iqn.q#5##", {"S1", "iqn.q", "5", ""}}, LineCase{"", {""}},
                      LineCase{"#", {""}}, LineCase{"##", {"", ""}}));

}  // namespace
