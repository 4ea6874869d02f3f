// The initiator operations on open-iscsi: iscsiadm for discovery, node
// records and sessions, sysfs for the block device.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ChapSecrets.h"
#include "initiator/AttemptCounter.h"
#include "initiator/Iscsiadm.h"
#include "initiator/Listing.h"
#include "initiator/Portal.h"
#include "initiator/Settings.h"
#include "initiator/SysfsDevice.h"

namespace ksso {
namespace initiator {

// Every discovery, node record, login and logout of ours goes through this
// iface, so that an iface another tool made (its own initiator name, its own
// settings) never carries them.
constexpr const char* kOurIface = "default";

// Whether a node record is one of ours. open-iscsi keeps no owner with a
// record, and its node mode can set none (it refuses iface.* settings, and
// every node.* setting changes the logins). Ours are told by how they are
// made: our discovery stores nothing, and our login makes its record itself
// (node.discovery_type static) on our iface with the portal group tag the
// target announced. So another tool's discovery records (send_targets) and
// records made by hand without a tag (the usual iscsiadm -m node -o new) are
// never taken for ours; a record made by hand on the default iface with the
// tag, for one of our targets, cannot be told from ours.
bool IsOurRecord(const NodeRecord& r);
// The words for what IsOurRecord looks for, for messages.
extern const char* const kOurRecordsAre;

enum class RecordOwner { None, Ours, Another };
// Whose our iface's record of iqn at portal ("host:port") is among records:
// None when there is no such record.
RecordOwner OwnerOfRecord(const std::vector<NodeRecord>& records, const std::string& portal,
                          const std::string& iqn);

class OpenIscsi {
public:
    explicit OpenIscsi(Settings settings);

    // iscsiadm is an executable file. Whether it works, the first run of a
    // road tells, with iscsiadm's own cause.
    bool canRun() const;

    // Sendtargets discovery on "host[:port]" through our iface. Nothing is
    // stored: what the target announces is kept in this object, and the node
    // database is left as it is (a stored discovery would rewrite, and drop,
    // records another tool made from the same portal, and make records that
    // could not be told from theirs).
    bool addTargetPortal(const std::string& portal) const;
    // Logs in through our iface's node record of the portal, creating it
    // (IsOurRecord) when the target's records, listed first (discovery
    // stores none), hold none; a record made here is deleted
    // again, with any CHAP secret in it, when the login fails. Without a
    // port, an existing record of the target on that host, or a portal the
    // host announced, is used whatever its port. A live session counts as
    // logged in. The portal is remembered for the target's device lookup.
    bool loginTarget(const std::string& portal, const std::string& iqn) const;
    // The LUN of iqn that the snapshot's record names: the device lookup then
    // hands only that disk.
    void expectLun(const std::string& iqn, unsigned long lun, const std::string& serial) const;
    // Logs out our sessions of iqn whose portal is on host (its port when one
    // is given), in any state, and checks that none is left. Refused, with
    // nothing logged out, while a disk of such a session or a partition of it
    // is mounted, held or open exclusively. Reasons for false go to the log.
    bool logoffTarget(const std::string& host, const std::string& iqn) const;
    // Writes "/dev/NAME" and its NUL into buf when they fit in *len, and sets
    // *len to the path length. Only a disk of the session this object's login
    // made or found, proven to be the expected LUN (see SysfsDevice.h); false
    // otherwise, and then our session, when there is one, is asked to rescan,
    // so that the caller's next try finds a LUN the kernel had not scanned
    // yet. Every lookup is logged with its attempt number for the target.
    bool getPhysicalDevice(const std::string& iqn, char* buf, size_t* len) const;
    // Deletes our node records of iqn (IsOurRecord) for portals on host; none
    // of ours left counts as success. Other ifaces' records stay, and so does
    // any other record of our iface that names the host, with an info line
    // naming it.
    bool deleteNodeRecords(const std::string& host, const std::string& iqn) const;

private:
    // Logs in through portal; `records`, the target's node records, are
    // listed first when not given.
    bool loginAt(const std::string& portal, const std::string& iqn,
                 std::optional<std::vector<NodeRecord>> records = std::nullopt) const;
    // The CHAP accounts of this host's initiator name in chap.ini; false,
    // with why logged as "<what> refused: ...", when they cannot be told.
    bool chapFor(const std::string& what, config::ChapCredentials& chap) const;
    // Whether /proc hides our arguments from other users, so that iscsiadm
    // may be handed chap's secrets; false, with why logged, when not.
    bool secretsHidden(const std::string& what, const config::ChapCredentials& chap) const;
    // Puts the accounts into our node record of iqn at portal, making the
    // record when `records` (the target's) hold none (then `created` is
    // set); refused when the record there is another tool's. False, with why logged, when
    // it is not done.
    bool recordChap(const std::string& what, const std::string& portal, const std::string& iqn,
                    const config::ChapCredentials& chap, const std::vector<NodeRecord>& records,
                    bool& created) const;
    // The target's node records in full (none for iscsiadm's 21); nothing,
    // with "<what> refused: the target's node records, which tell <tell>,
    // could not be listed in full" logged, when iscsiadm does not give them
    // all.
    std::optional<std::vector<NodeRecord>> recordsOf(const std::string& what,
                                                     const std::string& iqn,
                                                     const std::string& tell) const;
    // Makes our iface's node record of iqn at portal, with the portal group
    // tag that discovery through that portal answered (else the one `records`
    // show from such a discovery): the tag keeps the record apart from other
    // ifaces' and tells it ours. Refused while another iface's record of that
    // portal has no tag: open-iscsi keeps such a record in one file for every
    // iface of the portal, and making ours would replace it. False, with why
    // logged as "<what> failed/refused: ...", when it is not made.
    bool makeRecord(const std::string& what, const std::string& portal, const std::string& iqn,
                    const std::vector<NodeRecord>& records) const;
    // The portal group tag of iqn in the answer of this object's last
    // discovery through portal ("host:port"), or -1 when it gave none.
    int announcedTag(const std::string& portal, const std::string& iqn) const;
    // Deletes the node record of iqn at portal that a failed login made.
    void dropCreatedRecord(const std::string& what, const std::string& portal,
                           const std::string& iqn) const;
    // This host's initiator name, the one our iface logs in with; nothing,
    // with "<what> refused: why" logged, when it cannot be read.
    std::optional<std::string> ourInitiatorName(const std::string& what) const;
    // What to check when the target refused the login for authorisation.
    static std::string AuthorisationAdvice(const config::ChapCredentials& chap);
    // Asks our session to rescan; says what it did, or how it failed
    // (`failed` then set).
    std::string rescanSession(unsigned long sid, bool& failed) const;

    struct Remembered {
        std::optional<Portal> portal;  // the one our login went through
        LunExpected lun;
    };
    Remembered remembered(const std::string& iqn) const;

    Settings settings_;
    Iscsiadm iscsiadm_;
    mutable AttemptCounter deviceLookups_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Remembered> targets_;
    // Per discovery portal, what its last sendtargets answer announced.
    mutable std::map<std::string, std::vector<ListedPortal>> announced_;
};

// "OPERATION refused: ..." for a host or target name that is not passed on.
std::string RefusedNames(const std::string& operation, const std::string& host,
                         const std::string& iqn);

}  // namespace initiator
}  // namespace ksso
