/*
 * Decides whether a listed host is the wanted one, and picks the matching portals out of a
 * listing. PortalsOn makes one HostMatcher and asks it about the listed portals. The comparison
 * goes from cheap to costly: the texts without regard to case, then canonical address texts, then
 * name lookups. The wanted side is looked up at most once per matcher and kept, while a listed
 * name is looked up on each call that gets that far.
 */
#include "initiator/HostMatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace ksso {
namespace initiator {
namespace {

// Parsing an address and printing it again gives it one spelling, so plain text comparison works:
// 2001:DB8:0:0::1 becomes 2001:db8::1. A name gives nullopt, without asking the resolver.
std::optional<std::string> CanonicalAddress(const std::string& host) {
    char text[INET6_ADDRSTRLEN];
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, text, sizeof text))
        return std::string(text);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, text, sizeof text))
        return std::string(text);
    return std::nullopt;
}

std::vector<std::string> Resolve(const std::string& name) {
    std::vector<std::string> result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type set, getaddrinfo does not repeat an address for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return result;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET)
            addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6)
            addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        if (addr != nullptr && inet_ntop(ai->ai_family, addr, text, sizeof text))
            result.emplace_back(text);
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace

HostMatcher::HostMatcher(std::string wanted) : wanted_(std::move(wanted)) {}

const std::vector<std::string>& HostMatcher::wantedAddresses() {
    if (!resolved_) {
        // Set before the lookup, so a failed one is kept as an empty list and not tried again.
        resolved_ = true;
        if (std::optional<std::string> a = CanonicalAddress(wanted_))
            addresses_.push_back(*a);
        else
            addresses_ = Resolve(wanted_);
    }
    return addresses_;
}

bool HostMatcher::matches(const std::string& listed) {
    if (strcasecmp(listed.c_str(), wanted_.c_str()) == 0)
        return true;
    const std::vector<std::string>& mine = wantedAddresses();
    std::optional<std::string> theirs = CanonicalAddress(listed);
    if (theirs)
        return std::find(mine.begin(), mine.end(), *theirs) != mine.end();
    // A record made for a name, while the caller gives an address or another
    // name: compare what the two resolve to.
    for (const std::string& a : Resolve(listed))
        if (std::find(mine.begin(), mine.end(), a) != mine.end())
            return true;
    return false;
}

std::set<std::string> PortalsOn(const std::vector<ListedPortal>& listed, const Portal& where,
                                const std::string& iqn) {
    HostMatcher host(where.host);
    std::set<std::string> portals;
    for (const ListedPortal& p : listed) {
        // The name and port are tested first because matches may wait for the resolver.
        if (p.iqn == iqn && (where.port == 0 || p.port == where.port) && host.matches(p.host))
            portals.insert(FormatPortal(p.host, p.port));
    }
    return portals;
}

}  // namespace initiator
}  // namespace ksso
