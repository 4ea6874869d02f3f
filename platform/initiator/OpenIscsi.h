// The initiator operations on open-iscsi: iscsiadm for discovery, node
// records and sessions, sysfs for the block device.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/ChapSecrets.h"
#include "initiator/AttemptCounter.h"
#include "initiator/Iscsiadm.h"
#include "initiator/Listing.h"
#include "initiator/Portal.h"
#include "initiator/Settings.h"

namespace ksso {
namespace initiator {

class OpenIscsi {
public:
    explicit OpenIscsi(Settings settings);

    // iscsiadm can be executed at all.
    bool canRun() const;

    // Sendtargets discovery on "host[:port]".
    bool addTargetPortal(const std::string& portal) const;
    // Logs in through the node record of the portal, creating it when
    // discovery did not (the portals a target answers may be unreachable
    // from here). Without a port, an existing record of the target on that
    // host is used whatever its port. A live session counts as logged in.
    bool loginTarget(const std::string& portal, const std::string& iqn) const;
    // Logs out every session of iqn whose portal is on host, whatever its
    // port, and checks in a fresh listing that none is left. True only when
    // both listings were complete and readable and no session of the target
    // on that host remains; reasons for false go to the log.
    bool logoffTarget(const std::string& host, const std::string& iqn) const;
    // Writes "/dev/NAME" and its NUL into buf when they fit in *len, and sets
    // *len to the path length. False while the disk has not appeared; then
    // each session of the target is asked to rescan, so that the caller's
    // next try finds a LUN the kernel had not scanned yet. Every lookup is
    // logged with its attempt number for the target.
    bool getPhysicalDevice(const std::string& iqn, char* buf, size_t* len) const;
    // Deletes the node records of iqn for portals on host, and those that
    // discovery on host made for portals elsewhere; none left counts as
    // success.
    bool deleteNodeRecords(const std::string& host, const std::string& iqn) const;

private:
    bool loginAt(const std::string& portal, const std::string& iqn) const;
    // The CHAP accounts of this host's initiator name in chap.ini; false,
    // with why logged as "<what> refused: ...", when they cannot be told.
    bool chapFor(const std::string& what, config::ChapCredentials& chap) const;
    // Puts the accounts into the node record of iqn at portal, making the
    // record when there is none; refused unless /proc hides our arguments
    // from other users. False, with why logged, when it is not done.
    bool recordChap(const std::string& what, const std::string& portal, const std::string& iqn,
                    const config::ChapCredentials& chap) const;
    // What to check when the target refused the login for authorisation.
    static std::string AuthorisationAdvice(const config::ChapCredentials& chap);
    // Every session iscsiadm lists, or nothing when the listing was not
    // complete or has a line that cannot be read; then logs "<refused>: why".
    std::optional<std::vector<ListedPortal>> listSessions(const std::string& refused) const;
    // Asks each session to rescan; says what it did, or how it failed
    // (`failed` then set).
    std::string rescanSessions(const std::vector<unsigned long>& sids, bool& failed) const;

    Settings settings_;
    Iscsiadm iscsiadm_;
    mutable AttemptCounter deviceLookups_;
};

// "OPERATION refused: ..." for a host or target name that is not passed on.
std::string RefusedNames(const std::string& operation, const std::string& host,
                         const std::string& iqn);

}  // namespace initiator
}  // namespace ksso
