// Whether a host that iscsiadm lists is the host the caller named. Sessions
// and records made by discovery list addresses, while the caller may give a
// name, so a name is compared by the addresses it resolves to.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "initiator/Listing.h"
#include "initiator/Portal.h"

namespace ksso {
namespace initiator {

class HostMatcher {
public:
    explicit HostMatcher(std::string wanted);
    bool matches(const std::string& listed);

private:
    const std::vector<std::string>& wantedAddresses();

    std::string wanted_;
    bool resolved_ = false;
    std::vector<std::string> addresses_;  // canonical address texts
};

// The portals of iqn's sessions or node records on the host (and port, when
// one is given) of where, as "host:port" texts fit for -p.
std::set<std::string> PortalsOn(const std::vector<ListedPortal>& listed, const Portal& where,
                                const std::string& iqn);

}  // namespace initiator
}  // namespace ksso
