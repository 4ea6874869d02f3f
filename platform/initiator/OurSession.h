// Which of a target's sessions in sysfs is this host's own: another storage
// host may serve a target of the same name, another tool may log in to it
// through an iface of its own with another initiator name, and a session
// whose storage host died stays listed in recovery. Only the session that
// our login made or found (the portal it was given, the default iface with
// this host's initiator name, logged in) may hand a disk or be logged out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "initiator/Portal.h"

namespace ksso {
namespace initiator {

// What sysfs tells of one session of a target.
struct SessionFacts {
    unsigned long sid = 0;
    std::string state;          // LOGGED_IN, FAILED, FREE; empty when unread
    std::string iface;          // the iface name, empty when the kernel shows none
    std::string initiatorName;  // empty when unread
    std::string address;        // the portal the session was logged in to
    int port = 0;
};

// The sessions whose targetname is iqn, lowest id first:
// ROOT/class/iscsi_session/sessionSID/{targetname,state,ifacename,initiatorname}
// and ROOT/class/iscsi_connection/connectionSID:CID/persistent_{address,port}.
// Unreadable attributes go to problems.
std::vector<SessionFacts> SessionsOfTarget(const std::string& sysfsRoot, const std::string& iqn,
                                           std::vector<std::string>& problems);

// Ours: logged in, through the default iface (or one the kernel does not
// name) with initiatorName, to `portal` (its port when one is given).
struct SessionWanted {
    Portal portal;
    std::string initiatorName;
    bool anyState = false;  // a release also takes a session in recovery
};

// Empty when the session is ours; otherwise why not ("state FAILED").
std::string WhyNotOurs(const SessionFacts& s, const SessionWanted& wanted);

// "session 3 (10.0.2.101:3260, iface default, iqn.x:y, LOGGED_IN)".
std::string DescribeSession(const SessionFacts& s);

}  // namespace initiator
}  // namespace ksso
