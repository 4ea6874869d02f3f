/*
 * Checks hosts, ports and target names, and converts between portal text and its parts.
 * ParsePortal splits the text and puts each piece through the checks above it, so a Portal it
 * returns holds a valid host and a port of 1 to 65535, or 0 for none. FormatPortal goes the other
 * way and checks nothing itself.
 */
#include "initiator/Portal.h"

#include <arpa/inet.h>

#include <cctype>

namespace ksso {
namespace initiator {
namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxIqn = 223;  // the iSCSI limit on names

bool IsDnsName(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostName)
        return false;
    size_t start = 0;
    // The loop also runs with start equal to the size, which catches a trailing dot: for "ab." the
    // second round has start 3, end 3 and an empty label, so the name is refused.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string::npos)
            end = host.size();
        const size_t len = end - start;
        if (len == 0 || len > kMaxLabel)
            return false;
        if (host[start] == '-' || host[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            // isalnum is undefined for negative values, which a plain char may hold for bytes
            // above 127.
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!std::isalnum(c) && c != '-')
                return false;
        }
        start = end + 1;
    }
    return true;
}

bool IsIpv4Literal(const std::string& host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::optional<int> ParsePort(const std::string& text) {
    // At most five digits keep the sum below 100000, so port cannot overflow before the range
    // check. Leading zeros pass: "00080" is 80.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

bool IsIpv6Literal(const std::string& host) {
    in6_addr a;
    return host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// An empty host also has nothing but digits and dots, so it takes the first branch and fails there
// as an IPv4 address.
bool IsValidHost(const std::string& host) {
    // A name made only of digits and dots that is no IPv4 address
    // ("1.2.3") would be resolved in surprising ways: refuse it.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return IsIpv4Literal(host);
    return IsDnsName(host) || IsIpv6Literal(host);
}

bool IsValidIqn(const std::string& iqn) {
    if (iqn.empty() || iqn.size() > kMaxIqn || iqn[0] == '-')
        return false;
    for (char c : iqn) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<Portal> ParsePortal(const std::string& text) {
    Portal p;
    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        // The brackets are dropped: "[::1]:860" gives host "::1" and rest ":860".
        p.host = text.substr(1, close - 1);
        if (!IsIpv6Literal(p.host))
            return std::nullopt;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const size_t first = text.find(':');
        const size_t last = text.rfind(':');
        // Exactly one colon separates a port. "fe80::1" has two, so the whole text becomes the
        // host and the port stays 0.
        if (first != std::string::npos && first == last) {
            p.host = text.substr(0, first);
            portText = text.substr(first + 1);
            hasPort = true;
        } else {
            p.host = text;
        }
        if (!IsValidHost(p.host))
            return std::nullopt;
    }
    // hasPort and not portText decides, so a colon with nothing after it, as in "store:", is
    // refused and not read as no port.
    if (hasPort) {
        const std::optional<int> port = ParsePort(portText);
        if (!port)
            return std::nullopt;
        p.port = *port;
    }
    return p;
}

std::string FormatPortal(const std::string& host, int port) {
    const std::string portText = std::to_string(port > 0 ? port : kDefaultIscsiPort);
    if (IsIpv6Literal(host))
        return "[" + host + "]:" + portText;
    return host + ":" + portText;
}

}  // namespace initiator
}  // namespace ksso
