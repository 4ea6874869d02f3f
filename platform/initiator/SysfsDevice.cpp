/*
 * Walks the iSCSI sessions in sysfs to find this host's disk of a target. FindDiskName takes the
 * target's sessions by ascending id, DisksOf gathers the disks of each with their vendor
 * identifiers, and ChooseDisk picks one or says why not. The first session with a choice ends the
 * search. Refused reads and undecided choices go into problems, and sessions that gave no disk are
 * kept by id.
 */
#include "initiator/SysfsDevice.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "initiator/DeviceIdentification.h"
#include "initiator/LunChoice.h"
#include "initiator/SysfsFile.h"

namespace fs = std::filesystem;

namespace ksso {
namespace initiator {
namespace {

// Nine digits make at most 999999999, which fits an unsigned long even where that has 32 bits.
std::optional<unsigned long> Digits(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n;
}

// "session12" -> 12.
std::optional<unsigned long> SessionNumber(const std::string& name) {
    const std::string prefix = "session";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return Digits(name.substr(prefix.size()));
}

// "2:0:0:1" -> 1; anything but four numbers is no SCSI device.
std::optional<unsigned long> LunNumber(const std::string& name) {
    std::optional<unsigned long> n;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t colon = name.find(':', start);
        // The first three parts must be followed by a colon and the fourth must not: "2:0:0" fails
        // at part 2 and "2:0:0:1:5" at part 3.
        if ((colon == std::string::npos) != (part == 3))
            return std::nullopt;
        // Each part overwrites n, so the LUN, which comes last, is what remains; the other three
        // are only checked to be numbers.
        n = Digits(name.substr(start, colon == std::string::npos ? colon : colon - start));
        if (!n)
            return std::nullopt;
        start = colon + 1;
    }
    return n;
}

// What the backend hands out as /dev/NAME: a plain kernel name, never a path.
bool IsPlainDeviceName(const std::string& name) {
    // Refusing a leading dot rules out "." and "..", and the character check below rules out any
    // slash.
    if (name.empty() || name[0] == '.' || name.size() > 255)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The entries of dir whose names number accepts, sorted because directory order is unspecified.
// Sorting by number puts session9 before session10, which text order would not. An error ends the
// loop without throwing, so a missing directory gives an empty list.
std::vector<std::pair<unsigned long, fs::path>> Numbered(
    const fs::path& dir, std::optional<unsigned long> (*number)(const std::string&)) {
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (std::optional<unsigned long> n = number(it->path().filename().string()))
            found.emplace_back(*n, it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Gives every target directory the same number, so Numbered sorts them by path alone.
std::optional<unsigned long> AnyTarget(const std::string& name) {
    if (name.compare(0, 6, "target") != 0)
        return std::nullopt;
    return 0;
}

std::optional<std::string> DiskOfLun(const fs::path& lun) {
    std::vector<std::string> names;
    std::error_code ec;
    // Only the direct entries of block/ are disks; partitions sit below them.
    for (fs::directory_iterator it(lun / "block", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsPlainDeviceName(name))
            names.push_back(name);
    }
    if (names.empty())
        return std::nullopt;
    // The lowest name in text order, so the answer does not depend on the order of the directory.
    return *std::min_element(names.begin(), names.end());
}

// The disks of a session's SCSI devices in LUN order, each with the T10
// identifiers of its VPD page 0x83. A kernel without vpd_pg83 files shows
// no identifiers: the LUN counts as untagged.
std::vector<SessionDisk> DisksOf(const fs::path& session, std::vector<std::string>& problems) {
    std::vector<SessionDisk> disks;
    for (const auto& target : Numbered(session / "device", AnyTarget)) {
        for (const auto& [lunNumber, lun] : Numbered(target.second, LunNumber)) {
            std::optional<std::string> name = DiskOfLun(lun);
            if (!name)
                continue;
            SessionDisk disk;
            disk.lun = lunNumber;
            disk.name = *name;
            const SysfsRead page = ReadSysfsFile(lun / "vpd_pg83");
            // Empty and unset ids must stay apart. A missing page sets an empty list, meaning
            // untagged; a refused or unparsable page leaves ids unset, meaning the tag is unknown,
            // and is reported.
            if (page.status == SysfsRead::Status::Missing)
                disk.ids.emplace();
            else if (page.status == SysfsRead::Status::Refused)
                problems.push_back(page.problem);
            else if (!(disk.ids = T10VendorIds(page.data)))
                problems.push_back((lun / "vpd_pg83").string() +
                                   " holds no device identification page; not used");
            disks.push_back(std::move(disk));
        }
    }
    // Numbered ordered the LUNs within one target only; this merges several targets, and disks
    // with equal LUNs keep the order of their target directories.
    std::stable_sort(disks.begin(), disks.end(),
                     [](const SessionDisk& a, const SessionDisk& b) { return a.lun < b.lun; });
    return disks;
}

}  // namespace

DiskLookup FindDiskName(const std::string& sysfsRoot, const std::string& iqn) {
    DiskLookup lookup;
    const fs::path sessions = fs::path(sysfsRoot) / "class" / "iscsi_session";
    for (const auto& [sid, session] : Numbered(sessions, SessionNumber)) {
        std::string problem;
        // A session of another target leaves problem empty and is passed over silently; a
        // targetname that was refused is reported.
        if (ReadSysfsLine(session / "targetname", &problem) != iqn) {
            if (!problem.empty())
                lookup.problems.push_back(problem);
            continue;
        }
        problem.clear();
        // If the name cannot be read the search goes on with an empty one, which ChooseDisk takes
        // as not known, so a single untagged disk can still be chosen.
        const std::string initiatorName = ReadSysfsLine(session / "initiatorname", &problem);
        if (!problem.empty())
            lookup.problems.push_back(problem);
        const std::vector<SessionDisk> disks = DisksOf(session, lookup.problems);
        if (disks.empty()) {
            lookup.sessionsWithoutOurDisk.push_back(sid);  // not scanned yet
            continue;
        }
        DiskChoice choice = ChooseDisk(disks, initiatorName);
        if (choice.disk) {
            lookup.disk = std::move(choice.disk);
            // With a disk found no session is left to rescan, so the ids of earlier sessions are
            // dropped. Their problems stay for the log.
            lookup.sessionsWithoutOurDisk.clear();
            return lookup;
        }
        lookup.problems.push_back("session " + std::to_string(sid) + ": " + choice.why);
        // The session has disks but none to take. It is listed like an unscanned one, since this
        // host's LUN may be the one still missing.
        lookup.sessionsWithoutOurDisk.push_back(sid);
    }
    return lookup;
}

}  // namespace initiator
}  // namespace ksso
