// Finding a logged-in target's block device. Right after a login the kernel
// may not have scanned the LUN yet, and a LUN added to a target this host is
// already logged in to is not always scanned by itself: a lookup that finds
// no disk in our session asks that session to rescan, so that the caller's
// next try finds it rather than one after many waits.
#include <cstring>
#include <string>

#include "initiator/Log.h"
#include "initiator/OpenIscsi.h"
#include "initiator/SysfsDevice.h"

namespace ksso {
namespace initiator {

// Returns the tail of a log sentence, not a whole one: it starts with "; " because the caller
// appends it to the reason the lookup gave. A failed rescan is told in that text and through
// failed, not thrown from here.
std::string OpenIscsi::rescanSession(unsigned long sid, bool& failed) const {
    const std::string session = std::to_string(sid);
    const IscsiadmResult r =
        iscsiadm_.run({"-m", "session", "-r", session, "--rescan"}, settings_.localTimeout);
    // Every outcome but Ok counts as a failure, so a time limit or an exit code of 21 (no such
    // session) does too.
    failed = r.outcome != Outcome::Ok;
    if (!failed)
        return "; asked session " + session + " to rescan.";
    return "; asking session " + session + " to rescan failed: " + Describe(r) +
           ". The lookup answers that the device is not there yet, so it is tried again; if the "
           "disk does not show, check that iscsid runs and that \"iscsiadm -m session -r " +
           session + " --rescan\" works.";
}

// On entry *len is the size of buf; on success it becomes the length of the path without its NUL.
// Each return of false comes before the copy, so buf and *len are then unchanged.
bool OpenIscsi::getPhysicalDevice(const std::string& iqn, char* buf, size_t* len) const {
    if (buf == nullptr || len == nullptr)
        return false;
    // The attempt number moves on with each call that passes the null check, and this prefix goes
    // into the log lines below so that repeated tries can be told apart.
    const std::string what = "Device of target " + Printable(iqn) + ": attempt " +
                             std::to_string(deviceLookups_.next(iqn)) + ": ";
    const Remembered target = remembered(iqn);
    if (!target.portal) {
        settings_.log(os::LogLevel::Error,
                      what +
                          "no login to the target went through this initiator object, so "
                          "which session is ours cannot be told; nothing is handed. Log in "
                          "to the target first, then look the device up.");
        return false;
    }
    const std::optional<std::string> name = ourInitiatorName(what + "the lookup");
    if (!name)
        return false;
    // Portal and initiator name together say which session is ours; the IQN alone could also match
    // a session made by another initiator name or through another portal.
    SessionWanted wanted;
    wanted.portal = *target.portal;
    wanted.initiatorName = *name;
    const DiskLookup lookup = FindDiskName(settings_.sysfsRoot, iqn, wanted, target.lun);
    // These are logged before the result is looked at, so they show up even when a disk was found.
    for (const std::string& problem : lookup.problems)
        settings_.log(os::LogLevel::Warning, what + Printable(problem, 1024) + ".");

    // Without a disk the answer is false either way. A session of ours is asked to rescan first,
    // but sysfs is not read again here: a new disk is found by the caller's next call.
    if (!lookup.disk) {
        if (!lookup.session) {
            settings_.log(os::LogLevel::Warning,
                          what + lookup.why +
                              "; there is nothing to rescan. Check that the login succeeded "
                              "and that the storage host answers, then look the device up "
                              "again.");
            return false;
        }
        bool rescanFailed = false;
        const std::string rescan = rescanSession(*lookup.session, rescanFailed);
        settings_.log(os::LogLevel::Warning, what + lookup.why + rescan);
        return false;
    }
    const std::string path = "/dev/" + *lookup.disk;
    // Equality is refused as well, since the NUL needs a byte of its own: "/dev/sdb" has 8
    // characters and needs a buffer of at least 9.
    if (path.size() >= *len) {
        settings_.log(os::LogLevel::Error,
                      what + "the disk is " + path + ", but the " + std::to_string(*len) +
                          "-byte buffer given cannot hold it and its NUL; nothing was written. "
                          "Pass a larger buffer.");
        return false;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    *len = path.size();
    // Reading *lookup.session relies on a found disk coming with the session it was found in.
    settings_.log(os::LogLevel::Info,
                  what + "the disk is " + path + " in session " + std::to_string(*lookup.session) +
                      (target.lun.known ? ", LUN " + std::to_string(target.lun.lun) +
                                              (target.lun.serial.empty()
                                                   ? std::string()
                                                   : " serial " + Printable(target.lun.serial))
                                        : std::string()) +
                      ".");
    return true;
}

}  // namespace initiator
}  // namespace ksso
