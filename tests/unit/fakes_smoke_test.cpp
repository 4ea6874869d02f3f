// The fakes behave as the tests rely on.
#include <gmock/gmock.h>

#include "FakeWorld.h"
#include "KSSOSCSIServer.h"

using namespace fakes;

TEST_F(FakeWorldTest, MetadataReportsTheSizeNeededWithTheTerminator) {
    FakeSnapInfo snap;
    // One byte short: the four characters would fit, their terminator would not.
    snap.metadata[115] = "abcd";
    char buf[4];
    short len = 4;
    EXPECT_EQ(snap.getMetadata(115, buf, &len), 2);
    EXPECT_EQ(len, 5);
    char big[5];
    // The refused call left the needed size, four characters plus the terminator, in len, so the
    // same variable now states the capacity of big.
    EXPECT_EQ(snap.getMetadata(115, big, &len), 0);
    EXPECT_STREQ(big, "abcd");
}

TEST_F(FakeWorldTest, LogMessageFormats) {
    FakeSnapInfo snap;
    snap.logMessage(2, "f", "a[%s] b[%d]", "x", 7);
    EXPECT_THAT(snap.logs, testing::ElementsAre(LogLine{2, "f", "a[x] b[7]"}));
}

TEST_F(FakeWorldTest, FixedExportsLink) {
    EXPECT_EQ(ksso_isSupported(nullptr, 0, 0, 0, 0), 1);
}
