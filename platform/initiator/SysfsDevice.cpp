/*
 * Finds the kernel name of the disk to hand out for a target. FindDiskName sorts the target's
 * sessions with WhyNotOurs and goes on only when exactly one is left; DisksOf then walks that
 * session's device tree and reads each disk's identification and serial pages. With a recorded
 * LUN, Prove checks that one disk against the record, otherwise ChooseDisk picks from the list. A
 * refusal comes back as text in lookup.why, read errors in lookup.problems. DisksOfSession uses
 * the same walk without judging the disks.
 */
#include "initiator/SysfsDevice.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "initiator/DeviceIdentification.h"
#include "initiator/Log.h"
#include "initiator/LunChoice.h"
#include "initiator/SysfsFile.h"
#include "os/GrantTag.h"

namespace fs = std::filesystem;

namespace ksso {
namespace initiator {
namespace {

// An identifier that starts with this counts as a grant tag, whichever initiator it was made for.
const std::string kTagPrefix = "ksso-g-";

// The nine digit limit keeps n at 999999999 or less, so the multiplication below cannot overflow a
// 32-bit unsigned long. Leading zeros are accepted: "007" gives 7.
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

// "2:0:0:1" -> 1; anything but four numbers is no SCSI device.
std::optional<unsigned long> LunNumber(const std::string& name) {
    std::optional<unsigned long> n;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t colon = name.find(':', start);
        // Parts 0 to 2 must be followed by a colon and part 3 must not be, so both "2:0:0" and
        // "2:0:0:1:5" are refused here.
        if ((colon == std::string::npos) != (part == 3))
            return std::nullopt;
        // Each round overwrites n, so after the loop it holds the fourth number, the LUN. For the
        // last part colon is npos, and substr takes the rest of the name.
        n = Digits(name.substr(start, colon == std::string::npos ? colon : colon - start));
        if (!n)
            return std::nullopt;
        // After the last part this wraps to 0, which does no harm as the loop ends there.
        start = colon + 1;
    }
    return n;
}

// What the backend hands out as /dev/NAME: a plain kernel name, never a path.
bool IsPlainDeviceName(const std::string& name) {
    // Refusing a leading dot rules out "." and "..", and the slash is not among the characters
    // allowed below.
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

// The function passed as number is both filter and sort key: an entry it returns nothing for is
// skipped. A directory that cannot be opened gives an empty list, not an exception.
std::vector<std::pair<unsigned long, fs::path>> Numbered(
    const fs::path& dir, std::optional<unsigned long> (*number)(const std::string&)) {
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (std::optional<unsigned long> n = number(it->path().filename().string()))
            found.emplace_back(*n, it->path());
    }
    // Pairs compare by number first and by path second, so entries with equal numbers still come
    // out in a fixed order.
    std::sort(found.begin(), found.end());
    return found;
}

// Gives each target directory the same key, so Numbered only filters by name here and orders the
// targets by path.
std::optional<unsigned long> AnyTarget(const std::string& name) {
    if (name.compare(0, 6, "target") != 0)
        return std::nullopt;
    return 0;
}

// Nothing when the SCSI device has no block directory or no usable name in it; DisksOf then leaves
// that LUN out.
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
    // Directory order is not defined, so the smallest name as text is taken to give the same
    // answer on each run.
    return *std::min_element(names.begin(), names.end());
}

// Keeps the serial beside the SessionDisk, because ChooseDisk is given plain SessionDisk values
// and only Prove and the messages need the serial.
struct FoundDisk {
    SessionDisk disk;
    std::optional<std::string> serial;  // nothing: vpd_pg80 missing or unreadable
};

fs::path SessionDir(const std::string& root, unsigned long sid) {
    return fs::path(root) / "class" / "iscsi_session" / ("session" + std::to_string(sid));
}

// The disks of a session's SCSI devices in LUN order, each with the T10
// identifiers of its VPD page 0x83 and the serial of its page 0x80. A kernel
// without vpd_pg83 files shows no identifiers: the LUN counts as untagged.
std::vector<FoundDisk> DisksOf(const fs::path& session, std::vector<std::string>& problems) {
    std::vector<FoundDisk> disks;
    for (const auto& target : Numbered(session / "device", AnyTarget)) {
        for (const auto& [lunNumber, lun] : Numbered(target.second, LunNumber)) {
            std::optional<std::string> name = DiskOfLun(lun);
            if (!name)
                continue;
            FoundDisk found;
            SessionDisk& disk = found.disk;
            disk.lun = lunNumber;
            disk.name = *name;
            // An empty ids list and unset ids mean different things. A missing file gives the
            // empty list, a disk known to show no tag; a refused read or a page that does not
            // parse leaves ids unset, so the tags are unknown and Prove will not hand the disk.
            const SysfsRead page = ReadSysfsFile(lun / "vpd_pg83");
            if (page.status == SysfsRead::Status::Missing)
                disk.ids.emplace();
            else if (page.status == SysfsRead::Status::Refused)
                problems.push_back(page.problem);
            else if (!(disk.ids = T10VendorIds(page.data)))
                problems.push_back((lun / "vpd_pg83").string() +
                                   " holds no device identification page; not used");
            // A missing serial page is no problem to report: the serial just stays unset, which
            // matters only when the record names one.
            const SysfsRead serial = ReadSysfsFile(lun / "vpd_pg80");
            if (serial.status == SysfsRead::Status::Refused)
                problems.push_back(serial.problem);
            else if (serial.status == SysfsRead::Status::Ok &&
                     !(found.serial = UnitSerial(serial.data)))
                problems.push_back((lun / "vpd_pg80").string() +
                                   " holds no unit serial number page; not used");
            disks.push_back(std::move(found));
        }
    }
    // Numbered orders LUNs within one target only, so two targets with LUNs 1, 3 and 2 still need
    // merging into 1, 2, 3. The stable sort keeps target order for equal LUNs.
    std::stable_sort(disks.begin(), disks.end(), [](const FoundDisk& a, const FoundDisk& b) {
        return a.disk.lun < b.disk.lun;
    });
    return disks;
}

// Keeps a serial that could not be read apart from one that was read and is empty, so the message
// tells which it was.
std::string SerialText(const std::optional<std::string>& serial) {
    if (!serial)
        return "of unknown serial";
    return "serial " + (serial->empty() ? std::string("(empty)") : Printable(*serial));
}

std::string Shown(const std::vector<FoundDisk>& disks) {
    if (disks.empty())
        return "no disk";
    std::string text;
    for (const FoundDisk& d : disks)
        text += (text.empty() ? "" : ", ") + std::string("LUN ") + std::to_string(d.disk.lun) +
                " " + SerialText(d.serial);
    return text;
}

// Also false when ids is unset, so a caller must rule that case out before it takes false to mean
// untagged.
bool CarriesAnyTag(const SessionDisk& d) {
    return d.ids && std::any_of(d.ids->begin(), d.ids->end(), [](const std::string& id) {
               return id.compare(0, kTagPrefix.size(), kTagPrefix) == 0;
           });
}

// Compares the whole identifier, so a tag that merely begins like ours does not count.
bool Carries(const SessionDisk& d, const std::string& id) {
    return d.ids && std::find(d.ids->begin(), d.ids->end(), id) != d.ids->end();
}

// The recorded LUN in our session's disks, or why it is not there.
void Prove(const std::vector<FoundDisk>& disks, const std::string& portal,
           const std::string& initiatorName, const LunExpected& expected, DiskLookup& lookup) {
    const std::string names = "the record names LUN " + std::to_string(expected.lun) +
                              (expected.serial.empty() ? std::string(" (and no serial)")
                                                       : " serial " + Printable(expected.serial));
    const auto found = std::find_if(disks.begin(), disks.end(),
                                    [&](const FoundDisk& d) { return d.disk.lun == expected.lun; });
    if (found == disks.end()) {
        lookup.why = "found " + Shown(disks) + " at " + portal + ", " + names +
                     "; a LUN not scanned yet may show after a rescan";
        return;
    }
    // An empty recorded serial skips this check and leaves the LUN number to decide. Once one is
    // recorded, a disk whose serial could not be read is refused just like one that differs.
    if (!expected.serial.empty() && (!found->serial || *found->serial != expected.serial)) {
        lookup.why = "found " + Shown({*found}) + " at " + portal + ", " + names +
                     "; not handed: that disk is not the snapshot's";
        return;
    }
    // Has to come before the tag check: CarriesAnyTag returns false for unset ids, and the disk
    // would pass as untagged.
    if (!found->disk.ids) {
        lookup.why = "found LUN " + std::to_string(expected.lun) + " at " + portal +
                     ", but its device identification page cannot be read, so it may carry "
                     "another initiator's tag; not handed";
        return;
    }
    // An untagged disk passes, and so does one that carries our tag among others; only a disk
    // whose tags are all for other initiators stops here.
    if (CarriesAnyTag(found->disk) && !Carries(found->disk, os::GrantTag(initiatorName))) {
        lookup.why = "found LUN " + std::to_string(expected.lun) + " " + SerialText(found->serial) +
                     " at " + portal + ", tagged for another initiator than " +
                     Printable(initiatorName) + "; not handed: it is granted to someone else";
        return;
    }
    // The name is set only after each check has passed; the returns above leave it unset and give
    // the reason in why.
    lookup.disk = found->disk.name;
}

}  // namespace

DiskLookup FindDiskName(const std::string& sysfsRoot, const std::string& iqn,
                        const SessionWanted& wanted, const LunExpected& expected) {
    DiskLookup lookup;
    const std::vector<SessionFacts> sessions = SessionsOfTarget(sysfsRoot, iqn, lookup.problems);
    // These point into sessions, which must therefore stay unchanged and alive for as long as ours
    // is used.
    std::vector<const SessionFacts*> ours;
    std::string others;
    for (const SessionFacts& s : sessions) {
        const std::string why = WhyNotOurs(s, wanted);
        if (why.empty())
            ours.push_back(&s);
        else
            others += "; " + DescribeSession(s) + " is not ours: " + why;
    }
    const std::string portal = FormatPortal(wanted.portal.host, wanted.portal.port);
    // FormatPortal would fill in port 3260 for 0, so without a wanted port the message shows the
    // host alone and claims no port.
    const std::string through = "through " +
                                (wanted.portal.port == 0 ? wanted.portal.host : portal) +
                                " on iface default as " + Printable(wanted.initiatorName);
    // The reasons gathered in others go into the message, so each session passed over is explained
    // there.
    if (ours.empty()) {
        lookup.why = "no logged-in session of the target " + through + others;
        return lookup;
    }
    // A wanted portal without a port can match two sessions to one host, say on ports 3260 and
    // 3261. Picking one could hand the wrong disk.
    if (ours.size() > 1) {
        lookup.why = std::to_string(ours.size()) + " sessions of the target " + through +
                     " (sessions " + std::to_string(ours[0]->sid) + " and " +
                     std::to_string(ours[1]->sid) +
                     "), so which one is ours cannot be told; none is handed";
        return lookup;
    }
    const SessionFacts& session = *ours.front();
    // Set before any disk is looked at, so the caller learns the session even when no disk is
    // handed.
    lookup.session = session.sid;
    const std::vector<FoundDisk> disks =
        DisksOf(SessionDir(sysfsRoot, session.sid), lookup.problems);
    const std::string at = FormatPortal(session.address, session.port);
    // A record takes the strict path and returns either way: if Prove refuses, ChooseDisk is not
    // tried as a fallback.
    if (expected.known) {
        Prove(disks, at, wanted.initiatorName, expected, lookup);
        return lookup;
    }
    std::vector<SessionDisk> plain;
    for (const FoundDisk& d : disks)
        plain.push_back(d.disk);
    DiskChoice choice = ChooseDisk(plain, wanted.initiatorName);
    if (choice.disk)
        lookup.disk = std::move(choice.disk);
    else
        lookup.why = "session " + std::to_string(session.sid) + " at " + at + ": " + choice.why;
    return lookup;
}

// Names come in LUN order, whatever their tags or serials. Read problems are dropped, so an empty
// result can also mean that the session's directory could not be read.
std::vector<std::string> DisksOfSession(const std::string& sysfsRoot, unsigned long sid) {
    std::vector<std::string> problems;
    std::vector<std::string> names;
    for (const FoundDisk& d : DisksOf(SessionDir(sysfsRoot, sid), problems))
        names.push_back(d.disk.name);
    return names;
}

}  // namespace initiator
}  // namespace ksso
