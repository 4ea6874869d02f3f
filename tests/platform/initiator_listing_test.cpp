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
    const SessionListing listing = ReadSessionList(text);
    EXPECT_TRUE(listing.unreadable.empty());
    EXPECT_EQ(Flatten(listing.sessions),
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
    // The tag as listed; 4294967295 is open-iscsi's "none" and no tag.
    const std::vector<ListedPortal> listed = ParseNodeList(text);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].tpgt, -1);
    EXPECT_EQ(listed[1].tpgt, 1);
}

// A session line that cannot be read may be one of the target being logged
// off, so it is reported, never skipped. Another target's name only has to
// look like an iSCSI name: it is compared, never passed on.
TEST(InitiatorListing, ReportsSessionLinesItCannotRead) {
    const std::vector<std::string> bad = {
        "iscsiadm: No active sessions.",
        "tcp: 1 127.0.0.1:3260,1 iqn.2026-12.com.example:a",
        "tcp: [x] 127.0.0.1:3260,1 iqn.2026-12.com.example:a",
        "tcp: [2] 127.0.0.1:99999,1 iqn.2026-12.com.example:a",
        "tcp: [2] 127.0.0.1,1 iqn.2026-12.com.example:a",
        "tcp: [2] -o:3260,1 iqn.2026-12.com.example:a",
        "tcp: [2] 127.0.0.1:3260,1 -x",
        "tcp: [2] 127.0.0.1:3260,1",
        "tcp [2] 127.0.0.1:3260,1 iqn.2026-12.com.example:a",
    };
    std::string text = "\n  \n";
    for (const std::string& line : bad)
        text += line + "\n";
    text +=
        "tcp: [5] 127.0.0.1:3260,1 iqn.2026-12.com.example:ok\n"
        "iser: [6] 127.0.0.1:3260,1 eui.02004567A425678D (non-flash)\n";
    const SessionListing listing = ReadSessionList(text);
    EXPECT_EQ(listing.unreadable, bad);
    EXPECT_EQ(Flatten(listing.sessions),
              (std::vector<std::string>{"5 127.0.0.1 3260 iqn.2026-12.com.example:ok",
                                        "6 127.0.0.1 3260 eui.02004567A425678D"}));
}

// Records come from what targets answered in discovery: a line that could
// carry an option or a second portal into a later command is dropped.
TEST(InitiatorListing, SkipsNodeLinesThatAreNotCleanPortals) {
    const std::string nodes =
        "[fd00::5:3262,1 iqn.2026-12.com.example:a\n"
        "[fd00::5]3262,1 iqn.2026-12.com.example:a\n"
        "a b:3260,1 iqn.2026-12.com.example:a\n"
        "127.0.0.1:3260,1 -x\n"
        "127.0.0.1:3260,1 iqn.2026-12.com.example:Upper\n";
    EXPECT_TRUE(ParseNodeList(nodes).empty());
}

std::vector<std::string> Flatten(const std::vector<NodeRecord>& records) {
    std::vector<std::string> out;
    for (const NodeRecord& r : records)
        out.push_back(r.iqn + " " + r.host + " " + std::to_string(r.port) + " " + r.discoveryHost +
                      " " + std::to_string(r.discoveryPort));
    return out;
}

// Cut from what iscsiadm 2.1.8 printed in a guest behind address translation:
// a record made for the portal we were given, then one that discovery
// through it made for the portal the target announced.
TEST(InitiatorListing, ReadsNodeRecordsInFull) {
    const std::string text =
        "# BEGIN RECORD 2.1.8\n"
        "node.name = iqn.2026-12.com.example.scsiserver:ks.snap.9101\n"
        "node.tpgt = -1\n"
        "iface.ipaddress = <empty>\n"
        "iface.port = 0\n"
        "iface.discovery_auth = <empty>\n"
        "node.discovery_address = <empty>\n"
        "node.discovery_port = 0\n"
        "node.discovery_type = static\n"
        "node.conn[0].address = 10.0.2.100\n"
        "node.conn[0].port = 3260\n"
        "node.conn[0].startup = manual\n"
        "# END RECORD\n"
        "# BEGIN RECORD 2.1.8\n"
        "node.name = iqn.2026-12.com.example.scsiserver:ks.snap.9101\n"
        "node.tpgt = 1\n"
        "node.startup = manual\n"
        "iface.iscsi_ifacename = default\n"
        "iface.ipaddress = <empty>\n"
        "iface.port = 0\n"
        "iface.discovery_auth = <empty>\n"
        "iface.discovery_logout = <empty>\n"
        "node.discovery_address = 10.0.2.100\n"
        "node.discovery_port = 3260\n"
        "node.discovery_type = send_targets\n"
        "node.session.auth.username = <empty>\n"
        "node.conn[0].address = 127.0.0.1\n"
        "node.conn[0].port = 44535\n"
        "node.conn[0].startup = manual\n"
        "node.conn[0].timeo.login_timeout = 30\n"
        "node.conn[0].iscsi.OFMarker = No\n"
        "# END RECORD\n";
    EXPECT_EQ(Flatten(ParseNodeRecords(text)),
              (std::vector<std::string>{
                  "iqn.2026-12.com.example.scsiserver:ks.snap.9101 10.0.2.100 3260  0",
                  "iqn.2026-12.com.example.scsiserver:ks.snap.9101 127.0.0.1 44535 10.0.2.100 "
                  "3260"}));
}

// A record iscsiadm would be given back as -p must be clean; a bad discovery
// portal only loses the record its tie to that portal.
TEST(InitiatorListing, NodeRecordsKeepOnlyCleanFields) {
    const auto record = [](const std::string& name, const std::string& host,
                           const std::string& port, const std::string& discoveryHost,
                           const std::string& discoveryPort) {
        return "# BEGIN RECORD 2.1.8\nnode.name = " + name + "\nnode.conn[0].address = " + host +
               "\nnode.conn[0].port = " + port + "\nnode.discovery_address = " + discoveryHost +
               "\nnode.discovery_port = " + discoveryPort + "\n# END RECORD\n";
    };
    const std::string a = "iqn.2026-12.com.example:a";
    const std::string text =
        "iscsiadm: some warning\nnode.name = " + a + "\n"  // outside any record
        + record(a, "-o", "3260", "", "0") + record("IQN.Upper", "h", "1", "", "0") +
        record(a, "127.0.0.1", "0", "", "0") + record(a, "127.0.0.1", "99999", "", "0") +
        record(a, "127.0.0.1", "x", "", "0") +
        // no address of its own: nothing comes from the record before
        "# BEGIN RECORD 2.1.8\nnode.name = " + a + "\nnode.conn[0].port = 3260\n# END RECORD\n" +
        record(a, "[fd00::5]", "3262", "[fd00::6]", "3263") +
        record(a, "127.0.0.1", "3260", "a b", "3260") +
        record(a, "127.0.0.1", "3261", "10.0.2.100", "0") +
        // cut off before its end
        "# BEGIN RECORD 2.1.8\nnode.name = " + a +
        "\nnode.conn[0].address = 127.0.0.9\nnode.conn[0].port = 3260\n";
    EXPECT_EQ(Flatten(ParseNodeRecords(text)),
              (std::vector<std::string>{a + " fd00::5 3262 fd00::6 3263", a + " 127.0.0.1 3260  0",
                                        a + " 127.0.0.1 3261  0"}));
}

}  // namespace
