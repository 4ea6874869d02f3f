// The command lines of list and check: each takes its own options only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Cli.h"

using namespace ksso::harness;
using testing::HasSubstr;

namespace {

// Feeds ParseCommandLine a run of command lines with the same Options and error string: list and
// check with options of their own, then five lines that must be refused, with part of each message
// checked.
TEST(ListAndCheckCommandLine, TakeTheirOwnOptionsOnly) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"list", "--json"}, o, error)) << error;
    EXPECT_EQ(o.command, Command::List);
    EXPECT_TRUE(o.json);
    ASSERT_TRUE(ParseCommandLine({"check", "--storage-host", "--tgt-conf-dir=/etc/x"}, o, error))
        << error;
    EXPECT_EQ(o.command, Command::Check);
    EXPECT_TRUE(o.storageHost);
    EXPECT_FALSE(o.mountHost);
    EXPECT_EQ(o.tgtConfDir, "/etc/x");

    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // The check row stops at "--storage-host, ", so the rest of that list of options may change
    // without breaking the test. In the map row --snapshots f is acceptable, which leaves --json
    // as the option refused.
    for (const Bad& c : {
             Bad{{"list", "--snapshots", "f"}, "list does not take --snapshots (it takes --json)"},
             Bad{{"check", "--json"}, "check does not take --json (it takes --storage-host, "},
             Bad{{"map", "--snapshots", "f", "--json"}, "map does not take --json"},
             Bad{{"demo", "--target-side"}, "demo does not take --target-side"},
             Bad{{"check", "--tgt-conf-dir"}, "--tgt-conf-dir needs a value"},
         }) {
        EXPECT_FALSE(ParseCommandLine(c.args, o, error)) << c.args[0];
        EXPECT_THAT(error, HasSubstr(c.error));
    }
}

}  // namespace
