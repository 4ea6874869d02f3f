/*
 * Reads a target's sessions from sysfs and judges which of them is ours. SessionsOfTarget walks
 * the session directory, keeps the entries whose targetname matches and fills one SessionFacts for
 * each, with ReadPortal adding address and port from the connection directory. WhyNotOurs and
 * DescribeSession then work on those facts alone and read no file. An attribute that cannot be
 * read adds a line to the caller's problems and the walk goes on.
 */
#include "initiator/OurSession.h"

#include <algorithm>
#include <filesystem>

#include "initiator/HostMatch.h"
#include "initiator/Log.h"
#include "initiator/SysfsFile.h"

namespace fs = std::filesystem;

namespace ksso {
namespace initiator {
namespace {

constexpr const char* kDefaultIface = "default";
constexpr const char* kLoggedIn = "LOGGED_IN";

// At most nine digits, so the value fits even a 32-bit unsigned long and stoul cannot throw. The
// digit check comes first because stoul would also accept "-1", " 3" or "3x".
std::optional<unsigned long> Number(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoul(text);
}

std::string Line(const fs::path& file, std::vector<std::string>& problems) {
    std::string problem;
    std::string value = ReadSysfsLine(file, &problem);
    if (!problem.empty())
        problems.push_back(problem);
    return value;
}

// The first connection of session sid: connectionSID:CID, lowest CID.
void ReadPortal(const fs::path& root, unsigned long sid, SessionFacts& s,
                std::vector<std::string>& problems) {
    // The colon is part of the prefix so that session 1 does not pick up "connection12:0".
    const std::string prefix = "connection" + std::to_string(sid) + ":";
    std::optional<std::pair<unsigned long, fs::path>> first;
    std::error_code ec;
    for (fs::directory_iterator it(root / "class" / "iscsi_connection", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::optional<unsigned long> cid = Number(name.substr(prefix.size()));
        // Directory order is not defined, so the lowest CID seen so far is kept: 1 followed by 0
        // ends with 0.
        if (cid && (!first || *cid < first->first))
            first.emplace(*cid, it->path());
    }
    // Without a connection the address stays empty, which WhyNotOurs turns into a refusal.
    if (!first)
        return;
    s.address = Line(first->second / "persistent_address", problems);
    // A port that is no number or above 65535 leaves 0, which then fails against any wanted port
    // but passes when none is wanted.
    if (const std::optional<unsigned long> port =
            Number(Line(first->second / "persistent_port", problems));
        port && *port <= 65535)
        s.port = static_cast<int>(*port);
}

}  // namespace

std::vector<SessionFacts> SessionsOfTarget(const std::string& sysfsRoot, const std::string& iqn,
                                           std::vector<std::string>& problems) {
    const fs::path root(sysfsRoot);
    std::vector<SessionFacts> found;
    std::error_code ec;
    for (fs::directory_iterator it(root / "class" / "iscsi_session", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 7, "session") != 0)
            continue;
        const std::optional<unsigned long> sid = Number(name.substr(7));
        if (!sid || Line(it->path() / "targetname", problems) != iqn)
            continue;
        SessionFacts s;
        s.sid = *sid;
        s.state = Line(it->path() / "state", problems);
        s.iface = Line(it->path() / "ifacename", problems);
        s.initiatorName = Line(it->path() / "initiatorname", problems);
        ReadPortal(root, *sid, s, problems);
        found.push_back(std::move(s));
    }
    // Sorted by number, so session 9 comes before session 10 whatever order the directory gave.
    std::sort(found.begin(), found.end(),
              [](const SessionFacts& a, const SessionFacts& b) { return a.sid < b.sid; });
    return found;
}

std::string WhyNotOurs(const SessionFacts& s, const SessionWanted& wanted) {
    if (!wanted.anyState && s.state != kLoggedIn)
        return s.state.empty() ? "its state cannot be read"
                               : "it is " + s.state + ", not " + kLoggedIn;
    if (!s.iface.empty() && s.iface != kDefaultIface)
        return "it is another iface's (" + Printable(s.iface) + ")";
    // An unread initiator name is refused even when the wanted name is empty too, since two empty
    // strings would otherwise compare equal.
    if (s.initiatorName.empty() || s.initiatorName != wanted.initiatorName)
        return "it logged in as another initiator (" + Printable(s.initiatorName) + ")";
    if (s.address.empty())
        return "its portal cannot be read";
    // A wanted port of 0 accepts any port on the host; the host must match either way.
    if ((wanted.portal.port != 0 && s.port != wanted.portal.port) ||
        !HostMatcher(wanted.portal.host).matches(s.address))
        return "it is through another portal (" + Printable(FormatPortal(s.address, s.port)) + ")";
    return "";
}

std::string DescribeSession(const SessionFacts& s) {
    return "session " + std::to_string(s.sid) + " (" +
           (s.address.empty() ? std::string("portal unknown")
                              : Printable(FormatPortal(s.address, s.port))) +
           ", iface " + (s.iface.empty() ? std::string("unnamed") : Printable(s.iface)) + ", " +
           Printable(s.initiatorName) + ", " +
           (s.state.empty() ? std::string("state unknown") : Printable(s.state)) + ")";
}

}  // namespace initiator
}  // namespace ksso
