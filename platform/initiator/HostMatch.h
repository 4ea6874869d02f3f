// Whether a host that iscsiadm lists is the host the caller named. Sessions
// and records made by discovery list addresses, while the caller may give a
// name, so a name is compared by the addresses it resolves to.
#pragma once

#include <string>
#include <vector>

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

}  // namespace initiator
}  // namespace ksso
