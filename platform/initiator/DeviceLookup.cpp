// Finding a logged-in target's block device. Right after a login the kernel
// may not have scanned the LUN yet, and a LUN added to a target this host is
// already logged in to is not always scanned by itself: a lookup that finds
// no disk of this host asks the target's sessions to rescan, so that the
// caller's next try finds it rather than one after many waits.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "initiator/Log.h"
#include "initiator/OpenIscsi.h"
#include "initiator/SysfsDevice.h"

namespace ksso {
namespace initiator {
namespace {

std::string SessionList(const std::vector<unsigned long>& sids) {
    std::string text = sids.size() == 1 ? "session " : "sessions ";
    for (size_t i = 0; i < sids.size(); ++i) {
        if (i != 0)
            text += i + 1 == sids.size() ? " and " : ", ";
        text += std::to_string(sids[i]);
    }
    return text;
}

}  // namespace

std::string OpenIscsi::rescanSessions(const std::vector<unsigned long>& sids,
                                      bool& anyFailed) const {
    std::vector<unsigned long> asked;
    std::vector<std::pair<unsigned long, std::string>> failed;
    for (unsigned long sid : sids) {
        const IscsiadmResult r = iscsiadm_.run(
            {"-m", "session", "-r", std::to_string(sid), "--rescan"}, settings_.localTimeout);
        if (r.outcome == Outcome::Ok)
            asked.push_back(sid);
        else
            failed.emplace_back(sid, Describe(r));
    }
    anyFailed = !failed.empty();
    std::string text;
    if (!asked.empty())
        text += "; asked " + SessionList(asked) + " to rescan";
    for (const auto& [sid, why] : failed)
        text += "; asking session " + std::to_string(sid) + " to rescan failed: " + why;
    if (failed.empty())
        return text + ".";
    const std::string sid = std::to_string(failed.front().first);
    return text +
           ". The lookup answers that the device is not there yet, so it is tried again; if the "
           "disk does not show, check that iscsid runs and that \"iscsiadm -m session -r " +
           sid + " --rescan\" works.";
}

bool OpenIscsi::getPhysicalDevice(const std::string& iqn, char* buf, size_t* len) const {
    if (buf == nullptr || len == nullptr)
        return false;
    const std::string what = "Device of target " + Printable(iqn) + ": attempt " +
                             std::to_string(deviceLookups_.next(iqn)) + ": ";
    const DiskLookup lookup = FindDiskName(settings_.sysfsRoot, iqn);
    for (const std::string& problem : lookup.problems)
        settings_.log(os::LogLevel::Warning, what + Printable(problem, 1024) + ".");

    if (!lookup.disk) {
        if (lookup.sessionsWithoutOurDisk.empty()) {
            settings_.log(os::LogLevel::Info,
                          what + "no session of the target is in " + settings_.sysfsRoot +
                              "/class/iscsi_session, so there is nothing to rescan. Log in to "
                              "the target first, then look the device up again.");
            return false;
        }
        bool rescanFailed = false;
        const std::string rescan = rescanSessions(lookup.sessionsWithoutOurDisk, rescanFailed);
        settings_.log(rescanFailed ? os::LogLevel::Warning : os::LogLevel::Info,
                      what + "no disk of this host yet" + rescan);
        return false;
    }
    const std::string path = "/dev/" + *lookup.disk;
    if (path.size() >= *len) {
        settings_.log(os::LogLevel::Error,
                      what + "the disk is " + path + ", but the " + std::to_string(*len) +
                          "-byte buffer given cannot hold it and its NUL; nothing was written. "
                          "Pass a larger buffer.");
        return false;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    *len = path.size();
    settings_.log(os::LogLevel::Info, what + "the disk is " + path + ".");
    return true;
}

}  // namespace initiator
}  // namespace ksso
