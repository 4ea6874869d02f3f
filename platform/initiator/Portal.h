// Hosts, ports, target names and portal addresses as iscsiadm gets them.
// Everything here is checked before it can reach an argument vector, so a
// value can never be read by iscsiadm as an option or as extra portal fields.
#pragma once

#include <optional>
#include <string>

namespace ksso {
namespace initiator {

constexpr int kDefaultIscsiPort = 3260;

// A DNS name (letters, digits, '-' inside labels, dot-separated, at most 253
// bytes), an IPv4 address or an IPv6 address (without brackets).
bool IsValidHost(const std::string& host);
bool IsIpv6Literal(const std::string& host);

// An iSCSI name: 1 to 223 bytes of [a-z0-9.:-], not starting with '-'.
bool IsValidIqn(const std::string& iqn);

struct Portal {
    std::string host;  // without brackets
    int port = 0;      // 0: none was given
};

// "host", "host:port", "[v6]" or "[v6]:port". An unbracketed text with more
// than one ':' is an IPv6 address without a port, as iscsiadm reads it.
std::optional<Portal> ParsePortal(const std::string& text);

// "host:port" with an IPv6 host in brackets; the port defaults to 3260.
std::string FormatPortal(const std::string& host, int port);

}  // namespace initiator
}  // namespace ksso
