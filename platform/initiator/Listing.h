// Parsers for iscsiadm's session and node record listings.
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace initiator {

struct ListedPortal {
    int sid = -1;      // sessions only
    std::string host;  // without brackets
    int port = 0;
    int tpgt = -1;  // -1 when none is listed
    std::string iqn;
};

// "iscsiadm -m session": "tcp: [SID] HOST:PORT,TPGT IQN [(non-flash)]".
// Every line that is not blank must read as a session: one that does not
// may be a session of the target in question, so the caller cannot take the
// listing for the whole truth. Names of other targets are kept as listed
// and may not be fit to pass on; they never equal a valid name of ours.
struct SessionListing {
    std::vector<ListedPortal> sessions;
    std::vector<std::string> unreadable;
};
SessionListing ReadSessionList(const std::string& text);
// "iscsiadm -m node": "HOST:PORT,TPGT IQN", as sendtargets discovery prints
// what the target announced. A line that is no clean record is dropped.
std::vector<ListedPortal> ParseNodeList(const std::string& text);

// A node record in full: the portal it logs in to and the sendtargets portal
// whose discovery made it (no discovery host for a record made by hand).
struct NodeRecord {
    std::string iqn;
    std::string host;  // without brackets
    int port = 0;
    std::string discoveryHost;  // without brackets, or empty
    int discoveryPort = 0;
    std::string iface;  // iface.iscsi_ifacename; empty when the record names none
    int tpgt = -1;      // node.tpgt; -1 when unknown
    // node.discovery_type: "send_targets" for a record discovery stored,
    // "static" for one made by hand (iscsiadm -m node -o new).
    std::string discoveryType;
};

// "iscsiadm -m node -T IQN": every record between "# BEGIN RECORD" and
// "# END RECORD", one "key = value" a line. A record without a clean name and
// portal is dropped; a malformed discovery portal leaves discoveryHost empty.
std::vector<NodeRecord> ParseNodeRecords(const std::string& text);

}  // namespace initiator
}  // namespace ksso
