// What may reach iscsiadm as a host, a port, a target name or a portal, and
// how listed hosts are matched to the host the caller names.
#include <gtest/gtest.h>

#include <string>

#include "initiator/HostMatch.h"
#include "initiator/Portal.h"

using namespace ksso::initiator;

namespace {

// Checks the rules for text that ends up on an iscsiadm command line, and the matching of listed
// hosts to a wanted one. Most tests are tables: each row holds an input and the expected verdict,
// and one loop runs the rows through IsValidHost, IsValidIqn, ParsePortal or HostMatcher.
// FormatPortal is checked directly, as the way back from a host and port to text.
TEST(InitiatorPortal, HostsAreNamesOrAddressesNeverOptions) {
    const struct {
        std::string host;
        bool valid;
    } cases[] = {
        {"storage-a", true},
        {"san.example.com", true},
        {"127.0.0.1", true},
        {"fd00::5", true},
        {"::1", true},
        {std::string(63, 'a') + "." + std::string(63, 'b'), true},
        {"", false},
        {"-p", false},
        {"-oProxyCommand", false},
        {"host-", false},
        {"a b", false},
        {"host,1", false},  // iscsiadm would read ",1" as the portal group
        {"a..b", false},
        {"host.", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"fe80::1%eth0", false},
        {"[::1]", false},
        {"a/b", false},
        {std::string(64, 'a'), false},
        {std::string(127, 'a') + "." + std::string(126, 'b'), false},  // 254 bytes
    };
    // The brackets make an empty or blank input visible in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(IsValidHost(c.host), c.valid) << "[" << c.host << "]";
}

TEST(InitiatorPortal, TargetNamesAreLowerCaseIscsiNames) {
    // The rows fix the length limit at 223 characters, with 224 refused. A row of nothing but "a"
    // passes, so the check covers characters and length and does not demand an "iqn." or "eui."
    // prefix.
    const struct {
        std::string iqn;
        bool valid;
    } cases[] = {
        {"iqn.2026-12.com.example:snap-1", true},
        {"eui.0123456789abcdef", true},
        {std::string(223, 'a'), true},
        {"", false},
        {"-x", false},
        {"--login", false},
        {"iqn.2026-12.com.Example:t", false},
        {"iqn.2026-12.com.example:a b", false},
        {"iqn.2026-12.com.example:a,b", false},
        {"iqn.2026-12.com.example:a/b", false},
        {std::string(224, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidIqn(c.iqn), c.valid) << "[" << c.iqn << "]";
}

TEST(InitiatorPortal, ParsesHostWithOptionalPort) {
    // Port 0 means that the text named no port, which is why an explicit "host:0" must be refused.
    // In rows that are not valid, host and port are fillers and are not compared.
    const struct {
        std::string text;
        bool valid;
        std::string host;
        int port;
    } cases[] = {
        {"storage-a", true, "storage-a", 0},
        {"storage-a:3261", true, "storage-a", 3261},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"[fd00::5]:3262", true, "fd00::5", 3262},
        {"[fd00::5]", true, "fd00::5", 0},
        // Unbracketed, every ':' belongs to the address, as iscsiadm reads it.
        {"fd00::5:3262", true, "fd00::5:3262", 0},
        {"", false, "", 0},
        {":3260", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:+1", false, "", 0},
        {"host:3260,1", false, "", 0},
        {"host:32 60", false, "", 0},
        {"-p:3260", false, "", 0},
        {"[storage-a]:3260", false, "", 0},
        {"[fd00::5]3260", false, "", 0},
        {"[fd00::5", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = ParsePortal(c.text);
        // Has to agree before the fields are read. For example "[fd00::5]:3262" gives host fd00::5
        // without brackets and port 3262, while "fd00::5:3262" is all host with port 0.
        ASSERT_EQ(p.has_value(), c.valid);
        if (p) {
            EXPECT_EQ(p->host, c.host);
            EXPECT_EQ(p->port, c.port);
        }
    }
}

TEST(InitiatorPortal, FormatsWithDefaultPortAndBracketedIpv6) {
    // Port 0, as ParsePortal returns it for a bare host, becomes the standard iSCSI port 3260.
    EXPECT_EQ(FormatPortal("storage-a", 0), "storage-a:3260");
    EXPECT_EQ(FormatPortal("127.0.0.1", 3261), "127.0.0.1:3261");
    // Without brackets the port would read as one more group of the address.
    EXPECT_EQ(FormatPortal("fd00::5", 3262), "[fd00::5]:3262");
}

TEST(InitiatorHostMatch, ComparesAddressesNotSpellings) {
    const struct {
        std::string wanted, listed;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"Storage-A", "storage-a", true},
        {"fd00::5", "fd00:0:0::0005", true},
        {"localhost", "127.0.0.1", true},  // from /etc/hosts, no traffic
        {"127.0.0.1", "localhost", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.10", false},
        {"fd00::5", "fd00::6", false},
        {"storage-a", "storage-b.invalid", false},
    };
    for (const auto& c : cases) {
        // The wanted host is fixed at construction, so each row needs its own matcher.
        HostMatcher m(c.wanted);
        EXPECT_EQ(m.matches(c.listed), c.same) << c.wanted << " vs " << c.listed;
    }
}

}  // namespace
