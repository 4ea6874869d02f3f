/*
 * Runs discovery and login through iscsiadm and keeps in memory what later calls need. A discovery
 * answer is stored under its portal; a login without a port searches those answers, so discovery
 * has to come first for them to count. A login settles CHAP, then the node record, then the
 * session, and takes back a record it made itself if the session fails. A successful login notes
 * its portal beside the LUN expected for the target. Both maps are shared under mutex_, which is
 * held here only around map access and not while iscsiadm runs.
 */
#include "initiator/OpenIscsi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "initiator/HostMatch.h"
#include "initiator/InitiatorName.h"
#include "initiator/Listing.h"
#include "os/ProgramLookup.h"

namespace ksso {
namespace initiator {
namespace {

bool Succeeded(Outcome o) {
    return o == Outcome::Ok;
}

}  // namespace

// One text for both names, because callers test them in one condition. Both go through Printable,
// as a refused name may hold bytes unfit for a log line.
std::string RefusedNames(const std::string& operation, const std::string& host,
                         const std::string& iqn) {
    return operation + " refused: \"" + Printable(host) + "\" is no host[:port] or \"" +
           Printable(iqn) +
           "\" no iSCSI name of [a-z0-9.:-]; nothing was run. Pass the storage host and the "
           "target name as the snapshot's record holds them.";
}

// iscsiadm_ is built from settings_, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before iscsiadm_ in the class.
OpenIscsi::OpenIscsi(Settings settings)
    : settings_(std::move(settings)), iscsiadm_(settings_.iscsiadm, settings_.log) {}

// No run of iscsiadm here: each road's first call runs it anyway and says
// its own cause when it fails, so a probe would only add a process start.
bool OpenIscsi::canRun() const {
    const std::string why = os::WhyNotRunnable(settings_.iscsiadm);
    if (why.empty())
        return true;
    settings_.log(os::LogLevel::Error,
                  "No initiator: " + settings_.iscsiadm + " cannot be executed: " + Printable(why) +
                      ". The plug-in gets no initiator on this host (unmapping falls back to a "
                      "soft unmount); install open-iscsi or set sIscsiadm in registry.ini "
                      "[Initiator].");
    return false;
}

bool OpenIscsi::addTargetPortal(const std::string& portalText) const {
    const std::optional<Portal> portal = ParsePortal(portalText);
    if (!portal) {
        settings_.log(os::LogLevel::Error,
                      "Discovery refused: \"" + Printable(portalText) +
                          "\" is no host[:port]; nothing was run. Pass the storage host as the "
                          "snapshot's record holds it.");
        return false;
    }
    // This spelling is also the key in announced_, and announcedTag finds the answer only when
    // given exactly the same text.
    const std::string at = FormatPortal(portal->host, portal->port);
    const IscsiadmResult r = iscsiadm_.run(
        {"-m", "discovery", "-t", "sendtargets", "-p", at, "-I", kOurIface, "-o", "nonpersistent"},
        settings_.networkTimeout);
    if (Succeeded(r.outcome)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Replaces the portal's earlier answer whole, so targets no longer announced disappear. A
        // failed discovery leaves the earlier answer in place.
        announced_[at] = ParseNodeList(r.out);
        return true;
    }
    // 21: the portal answered with no target for us.
    settings_.log(os::LogLevel::Error,
                  "Discovery on " + at + " failed: " + Describe(r) +
                      (r.outcome == Outcome::NothingFound
                           ? ". The portal offers no target to this initiator: check the "
                             "target's grant and this host's initiator name."
                           : ". Check that iscsid runs and that the portal is reachable, then "
                             "retry."));
    return false;
}

bool OpenIscsi::loginAt(const std::string& portal, const std::string& iqn,
                        std::optional<std::vector<NodeRecord>> records) const {
    const std::string what = "Login to target " + iqn + " through portal " + portal;
    config::ChapCredentials chap;
    // Whether arguments are hidden matters only when there are secrets to pass, so a login without
    // CHAP skips that check.
    if (!chapFor(what, chap) || (chap.enabled() && !secretsHidden(what, chap)))
        return false;
    // Our discovery stores nothing, so the target's records tell, before
    // any login, whether ours is there (an earlier map's), another tool's
    // is, or ours is to be made.
    if (!records)
        records = recordsOf(what, iqn,
                            "whether ours is there or can be made without replacing "
                            "another's");
    // Nothing means the listing failed and ends the login; an empty list is a good answer, that
    // the target has no record yet.
    if (!records)
        return false;
    // Decides every clean-up below: only a record made by this call is deleted on failure, and one
    // found here stays.
    bool created = false;
    // With CHAP the record is set up (and made if need be) before the login.
    if (chap.enabled()) {
        // This can fail after the record was made, which is why created is passed in and checked
        // even on failure.
        if (!recordChap(what, portal, iqn, chap, *records, created)) {
            if (created)
                dropCreatedRecord(what, portal, iqn);
            return false;
        }
    } else if (OwnerOfRecord(*records, portal, iqn) == RecordOwner::None) {
        // When makeRecord fails, created is still false and nothing is deleted. A record of our
        // iface that is already there, whoever made it, is logged in through unchanged.
        if (!makeRecord(what, portal, iqn, *records))
            return false;
        created = true;
    }
    const std::vector<std::string> login = {"-m",   "node", "-T",      iqn,      "-p",
                                            portal, "-I",   kOurIface, "--login"};
    IscsiadmResult r = iscsiadm_.run(login, settings_.networkTimeout);
    // Tried once more only for a record that was listed and then vanished. A login with CHAP is
    // left out, because the record made here would lack its accounts.
    if (r.outcome == Outcome::NothingFound && !created && !chap.enabled()) {
        // The record listed went before the login (another tool deleted
        // it): ours is made now, unless another one came meanwhile.
        records = recordsOf(what, iqn, "whether ours can be made without replacing another's");
        if (!records)
            return false;
        // If another record has appeared meanwhile, created stays false, so the second login uses
        // it and a failure does not delete it.
        if (OwnerOfRecord(*records, portal, iqn) == RecordOwner::None) {
            if (!makeRecord(what, portal, iqn, *records))
                return false;
            created = true;
        }
        r = iscsiadm_.run(login, settings_.networkTimeout);
    }
    if (r.outcome == Outcome::Ok || r.outcome == Outcome::SessionExists) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Sets the portal alone, so a LUN given earlier through expectLun is kept.
        targets_[iqn].portal = ParsePortal(portal);
        return true;
    }
    if (r.outcome == Outcome::Failed && r.exitCode == kAuthorisationFailure)
        settings_.log(os::LogLevel::Error,
                      what + " failed: " + Describe(r) + ": " + AuthorisationAdvice(chap));
    else
        settings_.log(os::LogLevel::Error,
                      what + " failed: " + Describe(r) +
                          ". Check that iscsid runs, that the target grants this host's "
                          "initiator name, and that the portal is reachable, then retry.");
    // Runs after the cause was logged, so a failed deletion is reported as a second message and
    // does not hide the first.
    if (created)
        dropCreatedRecord(what, portal, iqn);
    return false;
}

// Takes mutex_ itself, so it must not be called with the lock held. Entries without a tag are
// passed over: for one target listed with -1 and then 1, the answer is 1.
int OpenIscsi::announcedTag(const std::string& portal, const std::string& iqn) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = announced_.find(portal);
    if (it != announced_.end())
        for (const ListedPortal& p : it->second)
            if (p.iqn == iqn && p.tpgt >= 0)
                return p.tpgt;
    return -1;
}

void OpenIscsi::dropCreatedRecord(const std::string& what, const std::string& portal,
                                  const std::string& iqn) const {
    const IscsiadmResult r =
        iscsiadm_.run({"-m", "node", "-T", iqn, "-p", portal, "-I", kOurIface, "-o", "delete"},
                      settings_.localTimeout);
    // A record that is already gone is as good as deleted. Any other outcome is only logged, with
    // the command to finish by hand, since the login has failed anyway.
    if (r.outcome == Outcome::Ok || r.outcome == Outcome::NothingFound)
        return;
    settings_.log(os::LogLevel::Error,
                  what +
                      ": the node record made for it (with any CHAP account in it) could not "
                      "be deleted again: " +
                      Describe(r) + ". Delete it with iscsiadm -m node -T " + iqn + " -p " +
                      portal + " -I " + kOurIface + " -o delete.");
}

std::optional<std::string> OpenIscsi::ourInitiatorName(const std::string& what) const {
    std::string why;
    std::optional<std::string> name = ReadInitiatorName(settings_.initiatorNameFile, why);
    if (!name)
        settings_.log(os::LogLevel::Error,
                      what +
                          " refused: this host's initiator name, which tells our sessions "
                          "from other tools', cannot be read: " +
                          Printable(why) + ". Fix " + settings_.initiatorNameFile +
                          ", then retry.");
    return name;
}

// May come before or after the login, as each fills its own part of the target's entry. The known
// flag is set because 0 is a valid LUN number and cannot stand for "none".
void OpenIscsi::expectLun(const std::string& iqn, unsigned long lun,
                          const std::string& serial) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    LunExpected& expected = targets_[iqn].lun;
    expected.known = true;
    expected.lun = lun;
    expected.serial = serial;
}

// Returns a copy, which the caller can use after the lock is released. Looking up with find keeps
// an unknown target from gaining an empty entry.
OpenIscsi::Remembered OpenIscsi::remembered(const std::string& iqn) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = targets_.find(iqn);
    return it == targets_.end() ? Remembered{} : it->second;
}

bool OpenIscsi::loginTarget(const std::string& portalText, const std::string& iqn) const {
    const std::optional<Portal> portal = ParsePortal(portalText);
    if (!portal || !IsValidIqn(iqn)) {
        settings_.log(os::LogLevel::Error, RefusedNames("Login", portalText, iqn));
        return false;
    }
    // A port that was given is taken as it is, with no search; loginAt then lists the records
    // itself.
    if (portal->port != 0)
        return loginAt(FormatPortal(portal->host, portal->port), iqn);

    // No port: a record of this target on this host, or a portal on this
    // host that our discovery heard announced, knows it; otherwise the iSCSI
    // default port. The same listing then tells the login whose record is
    // there.
    std::optional<std::vector<NodeRecord>> records =
        recordsOf("Login to target " + iqn + " on " + portal->host, iqn,
                  "its port on that host and whether ours is there");
    if (!records)
        return false;
    std::vector<ListedPortal> listed;
    // The -1 fills the session id, which a node record does not have; the records take this shape
    // so that PortalsOn can treat them like announced portals.
    for (const NodeRecord& r : *records)
        listed.push_back({-1, r.host, r.port, r.tpgt, r.iqn});
    std::set<std::string> known = PortalsOn(listed, *portal, iqn);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The set drops repeats, so a portal that is both recorded and announced counts once.
        for (const auto& answer : announced_)
            known.merge(PortalsOn(answer.second, *portal, iqn));
    }
    const std::string standard = FormatPortal(portal->host, kDefaultIscsiPort);
    // The default port wins whenever it is among the known ones, even if others sort before it.
    if (known.empty() || known.count(standard) != 0)
        return loginAt(standard, iqn, std::move(records));
    // The first is by text order, not by number: of ports 3261 and 10000 on one host, 10000 is
    // taken.
    return loginAt(*known.begin(), iqn, std::move(records));
}

}  // namespace initiator
}  // namespace ksso
