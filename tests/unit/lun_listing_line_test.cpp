// Splitting the service's LUN listing lines: "<serial>#<initiator>#<lun>".
#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

#include "KSSnapSCSIServerUtils.h"

namespace {

// Feeds listing lines to SplitLunListingLine and compares the whole vector, so that the number of
// fields is checked along with their text.
struct LineCase {
    const char* name;
    std::string line;
    std::vector<std::string> fields;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LunListingLineTest : public ::testing::TestWithParam<LineCase> {};

// Each hash ends the field before it, and what follows the last hash counts only when it is not
// empty. "S1#iqn.q#5##" therefore gives four fields, the fourth empty, and "##" gives two. A line
// without any hash is one field even when empty, so "" and "#" give the same result.
TEST_P(LunListingLineTest, SplitsAtEveryHashDroppingOnlyTheFieldAfterAFinalHash) {
    EXPECT_EQ(SplitLunListingLine(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LunListingLineTest,
    ::testing::Values(LineCase{"ThreeFields", "S1#iqn.q#5", {"S1", "iqn.q", "5"}},
                      LineCase{"ThreeFieldsAndFinalHash", "S1#iqn.q#5#", {"S1", "iqn.q", "5"}},
                      LineCase{"GrantedToNobody", "S1##5", {"S1", "", "5"}},
                      LineCase{"NoSerial", "#iqn.q#5", {"", "iqn.q", "5"}},
                      LineCase{"TwoFields", "S1#iqn.q", {"S1", "iqn.q"}},
                      LineCase{"TwoFieldsAndFinalHash", "S1#iqn.q#", {"S1", "iqn.q"}},
                      LineCase{"FourFields", "S1#iqn.q#5#x", {"S1", "iqn.q", "5", "x"}},
                      LineCase{
                          "EmptyFourthFieldAndFinalHash", "S1#iqn.q#5##", {"S1", "iqn.q", "5", ""}},
                      LineCase{"EmptyLine", "", {""}}, LineCase{"OnlyAHash", "#", {""}},
                      LineCase{"TwoHashes", "##", {"", ""}}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return i.param.name; });

}  // namespace
