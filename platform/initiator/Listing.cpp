/*
 * Reads three kinds of iscsiadm text: the session list, the node list and full node records. Each
 * reader goes line by line and shares the same strict checks of numbers, hosts and names, so a
 * value is stored only in range. They differ in what happens to bad input: ReadSessionList hands
 * unreadable lines back, while ParseNodeList and ParseNodeRecords drop what they cannot use.
 */
#include "initiator/Listing.h"

#include <optional>
#include <sstream>

#include "initiator/Portal.h"

namespace ksso {
namespace initiator {
namespace {

// Takes plain digits only, without sign or blanks. Ten digits make at most 9999999999, which fits
// a long long, so the sum cannot overflow before it is compared with max. On failure value may
// hold a partial number and must not be used.
bool ParseNumber(const std::string& text, long long max, long long& value) {
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= max;
}

// "HOST:PORT,TPGT", the host in brackets when it is not an IPv4 address. The
// host and the name come from records that discovery filled from the target's
// answer, so they are checked like any other outside value.
bool ParsePortalField(const std::string& field, ListedPortal& p) {
    // For "host:3260,1" the portal is "host:3260" and the tag is 1. Without a comma, rfind gives
    // npos and substr takes the whole field.
    const size_t comma = field.rfind(',');
    const std::string portal = field.substr(0, comma);
    // A missing or unreadable tag, such as "-1", does not fail the field; tpgt just keeps its
    // earlier value.
    if (long long tag = 0;
        comma != std::string::npos && ParseNumber(field.substr(comma + 1), 65535, tag))
        p.tpgt = static_cast<int>(tag);
    size_t colon;
    // An IPv6 address has colons of its own, so the one before the port is found by its place
    // right after the closing bracket. The size test comes before portal[close + 1] is read.
    if (!portal.empty() && portal[0] == '[') {
        const size_t close = portal.find(']');
        if (close == std::string::npos || close + 1 >= portal.size() || portal[close + 1] != ':')
            return false;
        p.host = portal.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = portal.rfind(':');
        if (colon == std::string::npos)
            return false;
        p.host = portal.substr(0, colon);
    }
    long long port = 0;
    if (!ParseNumber(portal.substr(colon + 1), 65535, port) || port == 0)
        return false;
    p.port = static_cast<int>(port);
    // p may be partly filled when this returns false, so callers use it only after true.
    return IsValidHost(p.host);
}

// An iSCSI name of some target, maybe not one we would make or pass on
// (an eui. name in upper case): enough to tell it from ours.
bool LooksLikeIscsiName(std::string name) {
    // name is a copy, so lowering its letters for the check leaves the listed spelling as it was.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return IsValidIqn(name);
}

// "tcp: [SID] HOST:PORT,TPGT NAME [(non-flash)]"; what follows the name is
// not needed.
std::optional<ListedPortal> ReadSessionLine(const std::string& line) {
    std::istringstream words(line);
    std::string transport, sid, portal;
    ListedPortal p;
    words >> transport >> sid >> portal >> p.iqn;
    long long n = 0;
    // Words that are missing from the line are left empty and fail these tests. The size of at
    // least 3 refuses "[]" before the brackets are cut off, and the limit 2147483647 makes the
    // later cast to int fit.
    if (transport.size() < 2 || transport.back() != ':' || sid.size() < 3 || sid.front() != '[' ||
        sid.back() != ']' || !ParseNumber(sid.substr(1, sid.size() - 2), 2147483647, n))
        return std::nullopt;
    p.sid = static_cast<int>(n);
    if (!ParsePortalField(portal, p) || !LooksLikeIscsiName(p.iqn))
        return std::nullopt;
    return p;
}

bool IsBlank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// A host as a record field holds it: IPv6 without brackets, but accept them.
std::string Unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Port 0 is refused, and port is written only on success, so a failed call leaves the old value.
bool ParsePort(const std::string& text, int& port) {
    long long n = 0;
    if (!ParseNumber(text, 65535, n) || n == 0)
        return false;
    port = static_cast<int>(n);
    return true;
}

}  // namespace

// Each line that is not blank ends up in one of the two lists, so a caller can tell an empty
// listing from one that could not be read.
SessionListing ReadSessionList(const std::string& text) {
    SessionListing listing;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (IsBlank(line))
            continue;
        if (std::optional<ListedPortal> p = ReadSessionLine(line))
            listing.sessions.push_back(*p);
        else
            listing.unreadable.push_back(line);
    }
    return listing;
}

std::vector<ListedPortal> ParseNodeList(const std::string& text) {
    std::vector<ListedPortal> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        ListedPortal p;
        std::string portal;
        words >> portal >> p.iqn;
        // The name is checked as it stands, without the lowering that session lines get.
        if (ParsePortalField(portal, p) && IsValidIqn(p.iqn))
            result.push_back(p);
    }
    return result;
}

// Collects the fields of one record as text and checks them only at its END line. A record whose
// END never comes, as in cut output, is therefore not returned.
std::vector<NodeRecord> ParseNodeRecords(const std::string& text) {
    std::vector<NodeRecord> result;
    std::istringstream lines(text);
    std::string line;
    bool inRecord = false;
    std::string name, host, port, discoveryHost, discoveryPort, discoveryType, iface, tpgt;
    while (std::getline(lines, line)) {
        // rfind with position 0 tests only the start of the line. Clearing all fields here keeps a
        // value of the previous record from passing into one that lacks that key.
        if (line.rfind("# BEGIN RECORD", 0) == 0) {
            inRecord = true;
            name.clear();
            host.clear();
            port.clear();
            discoveryHost.clear();
            discoveryPort.clear();
            discoveryType.clear();
            iface.clear();
            tpgt.clear();
            continue;
        }
        if (!inRecord)
            continue;
        if (line.rfind("# END RECORD", 0) == 0) {
            inRecord = false;
            NodeRecord r;
            r.iqn = name;
            r.host = Unbracketed(host);
            // Name, address and port are what a record needs; if one is bad, the whole record is
            // dropped and reading goes on with the next.
            if (!IsValidIqn(r.iqn) || !IsValidHost(r.host) || !ParsePort(port, r.port))
                continue;
            r.iface = iface;
            r.discoveryType = discoveryType;
            if (long long n = 0; ParseNumber(tpgt, 65535, n))
                r.tpgt = static_cast<int>(n);
            r.discoveryHost = Unbracketed(discoveryHost);
            // The discovery address and port count only as a pair: if either is bad both are
            // reset, but the record itself is kept.
            if (!IsValidHost(r.discoveryHost) || !ParsePort(discoveryPort, r.discoveryPort)) {
                r.discoveryHost.clear();
                r.discoveryPort = 0;
            }
            result.push_back(r);
            continue;
        }
        // Splits at the first " = ", so a value may contain that text again. "node.conn[0].port =
        // 3260" gives the key before it and "3260" after its three characters. If a key comes
        // twice in a record, the later value wins.
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 3);
        if (key == "node.name")
            name = value;
        else if (key == "node.conn[0].address")
            host = value;
        else if (key == "node.conn[0].port")
            port = value;
        else if (key == "node.discovery_address")
            discoveryHost = value;
        else if (key == "node.discovery_port")
            discoveryPort = value;
        else if (key == "node.discovery_type")
            discoveryType = value;
        else if (key == "iface.iscsi_ifacename")
            iface = value;
        else if (key == "node.tpgt")
            tpgt = value;
    }
    return result;
}

}  // namespace initiator
}  // namespace ksso
