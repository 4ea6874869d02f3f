// Logging off a target. A session left behind keeps the snapshot's LUN in
// use on this host, so the answer is true only on evidence that none is.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "initiator/HostMatch.h"
#include "initiator/Listing.h"
#include "initiator/Log.h"
#include "initiator/OpenIscsi.h"

namespace ksso {
namespace initiator {
namespace {

std::string Joined(const std::set<std::string>& portals) {
    std::string text;
    for (const std::string& p : portals)
        text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

// Gives the sessions, or nullopt when the listing cannot be relied on. An empty vector is a real
// answer, no sessions at all, so callers must test the optional before the contents. The text in
// refused opens the log line and says what the failure means for the caller's operation.
std::optional<std::vector<ListedPortal>> OpenIscsi::listSessions(const std::string& refused) const {
    const IscsiadmResult r = iscsiadm_.run({"-m", "session"}, settings_.localTimeout);
    if (const std::string problem = ListingProblem(r); !problem.empty()) {
        settings_.log(os::LogLevel::Error,
                      refused +
                          ": the session listing (iscsiadm -m session) could not be obtained in " +
                          "full: " + problem + ". Check that iscsid runs, then retry.");
        return std::nullopt;
    }
    // This exit code means there is nothing to list, so the output is not parsed.
    if (r.outcome == Outcome::NothingFound)
        return std::vector<ListedPortal>{};
    SessionListing listing = ReadSessionList(r.out);
    // One unreadable line spoils the listing, even when the others were read well.
    if (!listing.unreadable.empty()) {
        settings_.log(
            os::LogLevel::Error,
            refused + ": the session listing (iscsiadm -m session) has " +
                std::to_string(listing.unreadable.size()) +
                " line(s) that cannot be read, such as \"" + Printable(listing.unreadable.front()) +
                "\", and any of them may be a session of this target. Check the output of "
                "iscsiadm -m session, then retry.");
        return std::nullopt;
    }
    // A member of a local is not moved by a plain return, so the move is written out to save a
    // copy.
    return std::move(listing.sessions);
}

bool OpenIscsi::logoffTarget(const std::string& hostText, const std::string& iqn) const {
    const std::optional<Portal> host = ParsePortal(hostText);
    // Both texts are checked before anything is run, as iqn becomes an iscsiadm argument below.
    if (!host || !IsValidIqn(iqn)) {
        settings_.log(os::LogLevel::Error, RefusedNames("Logoff", hostText, iqn));
        return false;
    }
    const std::string what = "Logoff of target " + iqn + " on " + host->host;
    const std::optional<std::vector<ListedPortal>> before =
        listSessions(what + " refused, no session was logged out");
    if (!before)
        return false;
    const std::set<std::string> portals = PortalsOn(*before, *host, iqn);
    if (portals.empty())
        return true;

    // A failed logout does not end the loop: the remaining portals are still logged out, each
    // failure gets its own log line, and the result turns false at the end.
    bool allLoggedOut = true;
    for (const std::string& portal : portals) {
        const IscsiadmResult r = iscsiadm_.run({"-m", "node", "-T", iqn, "-p", portal, "--logout"},
                                               settings_.networkTimeout);
        // 21: the session ended between the listing and the logout.
        if (r.outcome == Outcome::Ok || r.outcome == Outcome::NothingFound)
            continue;
        allLoggedOut = false;
        settings_.log(
            os::LogLevel::Error,
            what + " failed: the logout through portal " + portal +
                " did not succeed: " + Describe(r) +
                ". The session stays; check that the device is not in use and that iscsid "
                "runs, then retry.");
    }
    // After a failure the answer is already known, so the second listing is not made.
    if (!allLoggedOut)
        return false;

    // An exit code alone does not prove that the session is gone, so the sessions are listed
    // again. If that listing fails the answer is false, although the logouts themselves succeeded.
    const std::optional<std::vector<ListedPortal>> after =
        listSessions(what + " failed, the logout could not be checked");
    if (!after)
        return false;
    // The same host, port and name filter as before the logout, so sessions of other targets or
    // hosts do not count as left over.
    const std::set<std::string> left = PortalsOn(*after, *host, iqn);
    if (!left.empty()) {
        settings_.log(
            os::LogLevel::Error,
            what + " failed: after the logout iscsiadm still lists a session of the " +
                "target at " + Joined(left) +
                ". Check that nothing logs it in again and that the device is not in use, "
                "then retry.");
        return false;
    }
    return true;
}

}  // namespace initiator
}  // namespace ksso
