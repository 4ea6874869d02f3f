#include "initiator/OpenIscsi.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "initiator/HostMatch.h"
#include "initiator/Listing.h"

namespace ksso {
namespace initiator {
namespace {

bool Succeeded(Outcome o) {
    return o == Outcome::Ok;
}

}  // namespace

OpenIscsi::OpenIscsi(Settings settings)
    : settings_(std::move(settings)), iscsiadm_(settings_.iscsiadm) {}

bool OpenIscsi::canRun() const {
    return Succeeded(iscsiadm_.run({"--version"}, settings_.probeTimeout).outcome);
}

bool OpenIscsi::addTargetPortal(const std::string& portalText) const {
    const std::optional<Portal> portal = ParsePortal(portalText);
    if (!portal)
        return false;
    const IscsiadmResult r = iscsiadm_.run(
        {"-m", "discovery", "-t", "sendtargets", "-p", FormatPortal(portal->host, portal->port)},
        settings_.networkTimeout);
    // 21: the portal answered with no target for us.
    return Succeeded(r.outcome);
}

bool OpenIscsi::loginAt(const std::string& portal, const std::string& iqn) const {
    const std::vector<std::string> login = {"-m", "node", "-T", iqn, "-p", portal, "--login"};
    Outcome o = iscsiadm_.run(login, settings_.networkTimeout).outcome;
    if (o == Outcome::NothingFound) {
        const Outcome created =
            iscsiadm_
                .run({"-m", "node", "-o", "new", "-T", iqn, "-p", portal}, settings_.localTimeout)
                .outcome;
        if (!Succeeded(created))
            return false;
        o = iscsiadm_.run(login, settings_.networkTimeout).outcome;
    }
    return o == Outcome::Ok || o == Outcome::SessionExists;
}

bool OpenIscsi::loginTarget(const std::string& portalText, const std::string& iqn) const {
    const std::optional<Portal> portal = ParsePortal(portalText);
    if (!portal || !IsValidIqn(iqn))
        return false;
    if (portal->port != 0)
        return loginAt(FormatPortal(portal->host, portal->port), iqn);

    // No port: the record that discovery made for this target on this host
    // knows it; otherwise the iSCSI default port.
    const IscsiadmResult nodes = iscsiadm_.run({"-m", "node"}, settings_.localTimeout);
    if (const std::string problem = ListingProblem(nodes); !problem.empty()) {
        settings_.log("Login to target " + iqn + " on " + portal->host +
                      " refused: the node records (iscsiadm -m node) that tell its port could "
                      "not be listed in full: " +
                      problem + ". Give the port with the host, or make iscsiadm work, and retry.");
        return false;
    }
    const std::set<std::string> known = PortalsOn(ParseNodeList(nodes.out), *portal, iqn);
    const std::string standard = FormatPortal(portal->host, kDefaultIscsiPort);
    if (known.empty() || known.count(standard) != 0)
        return loginAt(standard, iqn);
    return loginAt(*known.begin(), iqn);
}

bool OpenIscsi::deleteNodeRecords(const std::string& hostText, const std::string& iqn) const {
    const std::optional<Portal> host = ParsePortal(hostText);
    if (!host || !IsValidIqn(iqn))
        return false;
    // The target's records in full, for the discovery portal each names:
    // sendtargets stores records for the portals the target announces, and
    // behind address translation those are not on the host we reach it at.
    const IscsiadmResult nodes = iscsiadm_.run({"-m", "node", "-T", iqn}, settings_.localTimeout);
    if (const std::string problem = ListingProblem(nodes); !problem.empty()) {
        settings_.log("Deleting the node records of target " + iqn + " on " + host->host +
                      " refused: they could not be listed in full (iscsiadm -m node -T): " +
                      problem + "; no record was deleted. Make iscsiadm work and retry.");
        return false;
    }
    if (nodes.outcome == Outcome::NothingFound)
        return true;
    HostMatcher matcher(host->host);
    const auto on = [&](const std::string& h, int port) {
        return !h.empty() && (host->port == 0 || port == host->port) && matcher.matches(h);
    };
    std::set<std::string> portals;
    for (const NodeRecord& r : ParseNodeRecords(nodes.out)) {
        // Records another storage host's discovery made stay theirs.
        if (r.iqn == iqn && (on(r.host, r.port) || on(r.discoveryHost, r.discoveryPort)))
            portals.insert(FormatPortal(r.host, r.port));
    }
    bool allGone = true;
    for (const std::string& portal : portals) {
        const Outcome o = iscsiadm_
                              .run({"-m", "node", "-T", iqn, "-p", portal, "-o", "delete"},
                                   settings_.localTimeout)
                              .outcome;
        if (o != Outcome::Ok && o != Outcome::NothingFound)
            allGone = false;
    }
    return allGone;
}

}  // namespace initiator
}  // namespace ksso
