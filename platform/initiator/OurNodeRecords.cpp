// Which node records are ours (see IsOurRecord). At release only ours of
// the target on the storage host go; any other record of our iface naming
// that host stays, with an info line, and so does one of ours whose deletion
// iscsiadm would carry over to a record that is not ours.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "initiator/HostMatch.h"
#include "initiator/Listing.h"
#include "initiator/OpenIscsi.h"

namespace ksso {
namespace initiator {
const char* const kOurRecordsAre =
    "records our logins make (node.discovery_type static, with a portal group tag)";

namespace {

bool OnOurIface(const NodeRecord& r) {
    return r.iface.empty() || r.iface == kOurIface;
}

std::string Tag(const NodeRecord& r) {
    return r.tpgt < 0 ? std::string("no portal group tag") : "tag " + std::to_string(r.tpgt);
}

// Why a deletion of our iface's records at r's portal would also delete r,
// which is not ours: iscsiadm matches a portal's records by address, port and
// iface whatever their tag, and a record without a tag is one file for every
// iface of that portal.
std::string WhyItWouldGoToo(const NodeRecord& r) {
    if (!OnOurIface(r))
        return r.tpgt < 0 ? "another iface's record of that portal, which open-iscsi keeps in one "
                            "file per portal"
                          : "";
    return "a record of that portal on iface " + std::string(kOurIface) + " (" + Tag(r) +
           ") that is not ours";
}

}  // namespace

bool IsOurRecord(const NodeRecord& r) {
    return OnOurIface(r) && r.tpgt >= 0 && r.discoveryType == "static";
}

RecordOwner OwnerOfRecord(const std::vector<NodeRecord>& records, const std::string& portal,
                          const std::string& iqn) {
    const std::optional<Portal> at = ParsePortal(portal);
    if (!at)
        return RecordOwner::None;
    HostMatcher host(at->host);
    for (const NodeRecord& r : records)
        if (r.iqn == iqn && OnOurIface(r) && r.port == at->port && host.matches(r.host))
            return IsOurRecord(r) ? RecordOwner::Ours : RecordOwner::Another;
    return RecordOwner::None;
}

std::optional<std::vector<NodeRecord>> OpenIscsi::recordsOf(const std::string& what,
                                                            const std::string& iqn,
                                                            const std::string& tell) const {
    const IscsiadmResult nodes = iscsiadm_.run({"-m", "node", "-T", iqn}, settings_.localTimeout);
    if (const std::string problem = ListingProblem(nodes); !problem.empty()) {
        settings_.log(os::LogLevel::Error,
                      what + " refused: the target's node records, which tell " + tell +
                          ", could not be listed in full (iscsiadm -m node -T): " + problem +
                          ". Nothing was changed; make iscsiadm work and retry.");
        return std::nullopt;
    }
    if (nodes.outcome == Outcome::NothingFound)
        return std::vector<NodeRecord>();
    return ParseNodeRecords(nodes.out);
}

bool OpenIscsi::makeRecord(const std::string& what, const std::string& portal,
                           const std::string& iqn, const std::vector<NodeRecord>& records) const {
    const std::optional<Portal> at = ParsePortal(portal);
    if (!at)
        return false;
    HostMatcher host(at->host);
    int listedTag = -1;
    for (const NodeRecord& r : records) {
        if (r.iqn != iqn)
            continue;
        if (r.tpgt < 0 && !OnOurIface(r) && r.port == at->port && host.matches(r.host)) {
            settings_.log(os::LogLevel::Error,
                          what + " refused: iface " + Printable(r.iface) +
                              " has a node record of the target for that portal without a "
                              "portal group tag, which open-iscsi keeps in the one file of that "
                              "portal for every iface: making ours would replace it. Nothing was "
                              "changed. Give that record a tag (delete it and make it again with "
                              "-p " +
                              portal + ",TAG) or, if nothing uses it, delete it; then retry.");
            return false;
        }
        if (listedTag < 0 && r.tpgt >= 0 && r.discoveryPort == at->port &&
            !r.discoveryHost.empty() && host.matches(r.discoveryHost))
            listedTag = r.tpgt;
    }
    // The tag that discovery through this portal answered is the target's;
    // else a record another discovery through it stored knows it. A record
    // made without one is not told ours later, and stays at our release.
    int tag = announcedTag(portal, iqn);
    if (tag < 0)
        tag = listedTag;
    const std::string tagged = tag < 0 ? portal : portal + "," + std::to_string(tag);
    const IscsiadmResult made =
        iscsiadm_.run({"-m", "node", "-o", "new", "-T", iqn, "-p", tagged, "-I", kOurIface},
                      settings_.localTimeout);
    if (made.outcome == Outcome::Ok)
        return true;
    settings_.log(os::LogLevel::Error,
                  what +
                      " failed: no node record, and creating one (iscsiadm -m node -o new) "
                      "failed: " +
                      Describe(made) + ". Check that iscsid runs, then retry.");
    return false;
}

bool OpenIscsi::deleteNodeRecords(const std::string& hostText, const std::string& iqn) const {
    const std::optional<Portal> host = ParsePortal(hostText);
    if (!host || !IsValidIqn(iqn)) {
        settings_.log(os::LogLevel::Error,
                      RefusedNames("Deleting the node records", hostText, iqn));
        return false;
    }
    const std::string what = "Deleting the node records of target " + iqn + " on " + host->host;
    // The target's records in full. A record discovery through the host
    // stored names it only as its discovery portal (behind address
    // translation the portals announced are elsewhere): never ours, but
    // named in the log.
    const IscsiadmResult nodes = iscsiadm_.run({"-m", "node", "-T", iqn}, settings_.localTimeout);
    if (const std::string problem = ListingProblem(nodes); !problem.empty()) {
        settings_.log(os::LogLevel::Error,
                      what + " refused: they could not be listed in full (iscsiadm -m node -T): " +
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
    std::map<std::string, std::string> spared;  // portal: the record not ours it would take along
    for (const NodeRecord& r : ParseNodeRecords(nodes.out)) {
        if (r.iqn != iqn)
            continue;
        const std::string portal = FormatPortal(r.host, r.port);
        const bool ours = IsOurRecord(r);
        if (!ours) {
            if (const std::string why = WhyItWouldGoToo(r); !why.empty())
                spared.emplace(portal, why);
        }
        // Records another storage host's discovery made stay theirs, and so
        // do other ifaces' records.
        if (!OnOurIface(r) || !(on(r.host, r.port) || on(r.discoveryHost, r.discoveryPort)))
            continue;
        if (ours) {
            portals.insert(portal);
            continue;
        }
        settings_.log(os::LogLevel::Info,
                      "The node record of target " + iqn + " for portal " + portal + " (iface " +
                          kOurIface + ", " + Tag(r) + ", " +
                          (r.discoveryType.empty() ? std::string("no discovery type")
                                                   : Printable(r.discoveryType)) +
                          ") stays: it is none of the " + kOurRecordsAre +
                          ", so another tool, a discovery or an administrator made it.");
    }
    bool allGone = true;
    for (const std::string& portal : portals) {
        if (const auto it = spared.find(portal); it != spared.end()) {
            allGone = false;
            settings_.log(os::LogLevel::Warning,
                          "The node record of target " + iqn + " for portal " + portal +
                              " stays: iscsiadm would delete with it " + it->second +
                              ". Delete it by hand once that other record is gone (or, another "
                              "iface's, has a portal group tag).");
            continue;
        }
        const IscsiadmResult r =
            iscsiadm_.run({"-m", "node", "-T", iqn, "-p", portal, "-I", kOurIface, "-o", "delete"},
                          settings_.localTimeout);
        if (r.outcome == Outcome::Ok || r.outcome == Outcome::NothingFound)
            continue;
        allGone = false;
        settings_.log(os::LogLevel::Error,
                      "Deleting the node record of target " + iqn + " for portal " + portal +
                          " failed: " + Describe(r) +
                          ". The record stays; log the target off first if it is in use, check "
                          "that iscsiadm works, then retry.");
    }
    return allGone;
}

}  // namespace initiator
}  // namespace ksso
