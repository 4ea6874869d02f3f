// Logging off a target. Only our own sessions (our iface and initiator name,
// the storage host named) are logged out, and never while one of their disks
// is in use here: another job's snapshot in the same target, or this one
// still mounted, would lose its disk. A session left behind keeps the
// snapshot's LUN in use on this host, so the answer is true only on evidence
// that none of ours is.
#include <optional>
#include <string>
#include <vector>

#include "initiator/InUse.h"
#include "initiator/Log.h"
#include "initiator/OpenIscsi.h"
#include "initiator/OurSession.h"
#include "initiator/SysfsDevice.h"

namespace ksso {
namespace initiator {
namespace {

std::vector<SessionFacts> Ours(const std::string& sysfsRoot, const std::string& iqn,
                               const SessionWanted& wanted, std::vector<std::string>& problems) {
    std::vector<SessionFacts> ours;
    for (SessionFacts& s : SessionsOfTarget(sysfsRoot, iqn, problems))
        if (WhyNotOurs(s, wanted).empty())
            ours.push_back(std::move(s));
    return ours;
}

}  // namespace

bool OpenIscsi::logoffTarget(const std::string& hostText, const std::string& iqn) const {
    const std::optional<Portal> host = ParsePortal(hostText);
    if (!host || !IsValidIqn(iqn)) {
        settings_.log(os::LogLevel::Error, RefusedNames("Logoff", hostText, iqn));
        return false;
    }
    const std::string what = "Logoff of target " + iqn + " on " + host->host;
    const std::optional<std::string> name = ourInitiatorName(what);
    if (!name)
        return false;
    SessionWanted wanted;
    wanted.portal = *host;
    wanted.initiatorName = *name;
    wanted.anyState = true;  // a session in recovery holds its disks too
    std::vector<std::string> problems;
    const std::vector<SessionFacts> ours = Ours(settings_.sysfsRoot, iqn, wanted, problems);
    for (const std::string& problem : problems)
        settings_.log(os::LogLevel::Warning, what + ": " + Printable(problem, 1024) + ".");

    InUseRoots roots;
    roots.sysfsRoot = settings_.sysfsRoot;
    roots.devRoot = settings_.devRoot;
    roots.mountInfo = settings_.mountInfo;
    for (const SessionFacts& s : ours) {
        for (const std::string& disk : DisksOfSession(settings_.sysfsRoot, s.sid)) {
            if (const std::string used = DiskInUse(roots, disk); !used.empty()) {
                settings_.log(os::LogLevel::Error,
                              what + " refused, nothing was logged out: " + used + ", a disk of " +
                                  DescribeSession(s) +
                                  ". Logging off would take it from its user: unmount it, stop "
                                  "what holds it (device-mapper, md, a program), then retry.");
                return false;
            }
        }
    }

    bool allLoggedOut = true;
    for (const SessionFacts& s : ours) {
        const std::string portal = FormatPortal(s.address, s.port);
        const IscsiadmResult r =
            iscsiadm_.run({"-m", "node", "-T", iqn, "-p", portal, "-I", kOurIface, "--logout"},
                          settings_.networkTimeout);
        // 21: the session ended between the look and the logout.
        if (r.outcome == Outcome::Ok || r.outcome == Outcome::NothingFound)
            continue;
        allLoggedOut = false;
        settings_.log(os::LogLevel::Error,
                      what + " failed: the logout of " + DescribeSession(s) + " did not succeed: " +
                          Describe(r) + ". The session stays; check that iscsid runs, then retry.");
    }
    if (!allLoggedOut)
        return false;

    problems.clear();
    const std::vector<SessionFacts> left = Ours(settings_.sysfsRoot, iqn, wanted, problems);
    if (!left.empty()) {
        settings_.log(os::LogLevel::Error,
                      what + " failed: after the logout the kernel still shows " +
                          DescribeSession(left.front()) +
                          ". Check that nothing logs it in again, then retry.");
        return false;
    }
    return true;
}

}  // namespace initiator
}  // namespace ksso
