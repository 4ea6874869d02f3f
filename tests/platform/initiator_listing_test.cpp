// Reading iscsiadm's session and node record listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "initiator/Listing.h"

using namespace ksso::initiator;

namespace {

std::vector<std::string> Flatten(const std::vector<ListedPortal>& listed) {
    std::vector<std::string> out;
    for (const ListedPortal& p : listed)
        out.push_back(std::to_string(p.sid) + " " + p.host + " " + std::to_string(p.port) + " " +
                      p.iqn);
    return out;
}

TEST(InitiatorListing, ReadsSessions) {
    const std::string text =
        "tcp: [1] 127.0.0.1:3260,1 iqn.2026-12.com.example:a (non-flash)\n"
        "tcp: [12] [fd00::5]:3262,1 iqn.2026-12.com.example:b (non-flash)\n"
        "tcp: [3] 10.0.2.100:3261,1 iqn.2026-12.com.example:c\n";
    EXPECT_EQ(Flatten(ParseSessionList(text)),
              (std::vector<std::string>{"1 127.0.0.1 3260 iqn.2026-12.com.example:a",
                                        "12 fd00::5 3262 iqn.2026-12.com.example:b",
                                        "3 10.0.2.100 3261 iqn.2026-12.com.example:c"}));
}

TEST(InitiatorListing, ReadsNodeRecordsWhateverTheirPortalGroup) {
    const std::string text =
        "127.0.0.1:3261,4294967295 iqn.2026-12.com.example:a\n"
        "[fd00::5]:3262,1 iqn.2026-12.com.example:b\n"
        "[storage-a]:3263,1 iqn.2026-12.com.example:c\n";
    EXPECT_EQ(Flatten(ParseNodeList(text)),
              (std::vector<std::string>{"-1 127.0.0.1 3261 iqn.2026-12.com.example:a",
                                        "-1 fd00::5 3262 iqn.2026-12.com.example:b",
                                        "-1 storage-a 3263 iqn.2026-12.com.example:c"}));
}

// Records come from what targets answered in discovery: a line that could
// carry an option or a second portal into a later command is dropped.
TEST(InitiatorListing, SkipsLinesThatAreNotCleanPortals) {
    const std::string sessions =
        "iscsiadm: No active sessions.\n"
        "\n"
        "tcp: 1 127.0.0.1:3260,1 iqn.2026-12.com.example:a\n"
        "tcp: [x] 127.0.0.1:3260,1 iqn.2026-12.com.example:a\n"
        "tcp: [2] 127.0.0.1:99999,1 iqn.2026-12.com.example:a\n"
        "tcp: [2] 127.0.0.1,1 iqn.2026-12.com.example:a\n"
        "tcp: [2] -o:3260,1 iqn.2026-12.com.example:a\n"
        "tcp: [2] 127.0.0.1:3260,1 -x\n"
        "tcp: [2] 127.0.0.1:3260,1\n"
        "tcp: [5] 127.0.0.1:3260,1 iqn.2026-12.com.example:ok\n";
    EXPECT_EQ(Flatten(ParseSessionList(sessions)),
              (std::vector<std::string>{"5 127.0.0.1 3260 iqn.2026-12.com.example:ok"}));

    const std::string nodes =
        "[fd00::5:3262,1 iqn.2026-12.com.example:a\n"
        "[fd00::5]3262,1 iqn.2026-12.com.example:a\n"
        "a b:3260,1 iqn.2026-12.com.example:a\n"
        "127.0.0.1:3260,1 iqn.2026-12.com.example:Upper\n";
    EXPECT_TRUE(ParseNodeList(nodes).empty());
}

}  // namespace
