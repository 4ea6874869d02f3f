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
    std::string iqn;
};

// "iscsiadm -m session": "tcp: [SID] HOST:PORT,TPGT IQN [(non-flash)]".
std::vector<ListedPortal> ParseSessionList(const std::string& text);
// "iscsiadm -m node": "HOST:PORT,TPGT IQN".
std::vector<ListedPortal> ParseNodeList(const std::string& text);

}  // namespace initiator
}  // namespace ksso
