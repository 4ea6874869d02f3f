/*
 * Reads one target's configfs tree into a LioTarget and compares it with the target's record.
 * OurLioLun and ForeignLioPieces work on that snapshot alone, so after a change in configfs it
 * must be read again before they are asked. ObjectConfigured reads configfs itself, because the
 * snapshot holds the path of a storage object but not its state.
 */
#include "scsitarget/lio/LioView.h"

#include "scsitarget/core/Failure.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string FirstLink(const ConfigFs& fs, const std::string& dir) {
    for (const std::string& l : fs.links(dir))
        return fs.linkTarget(dir + "/" + l);
    return std::string();
}

}  // namespace

// True only when the mapped number and the tpg LUN behind it are the same: an ACL whose LUN 2
// links to tpg LUN 5 does not map 2, nor does one with a missing link (-1).
bool LioTarget::maps(const std::string& initiator, int lun) const {
    auto acl = acls.find(initiator);
    if (acl == acls.end())
        return false;
    auto m = acl->second.find(lun);
    return m != acl->second.end() && m->second == lun;
}

bool LioTarget::hasPortal(const std::string& portal) const {
    for (const std::string& p : portals)
        if (p == portal)
            return true;
    return false;
}

LioTarget ReadLioTarget(const ConfigFs& fs, const std::string& name) {
    LioTarget t;
    t.name = name;
    t.exists = fs.isDir(lio::TargetDir(name));
    // The other fields keep their defaults, so untouched() is true for an absent target too;
    // exists has to be asked first.
    if (!t.exists)
        return t;
    const std::string tpg = lio::TpgDir(name);
    for (const std::string& d : fs.subdirs(tpg + "/lun")) {
        const int n = lio::LunNumberOf(d);
        if (n >= 0)
            t.luns[n] = FirstLink(fs, tpg + "/lun/" + d);
    }
    const std::string lunPrefix = tpg + "/lun/";
    for (const std::string& initiator : fs.subdirs(tpg + "/acls")) {
        // Creates the entry even if no mapped LUN follows, so that an empty ACL is still seen and
        // removed with the group.
        std::map<int, int>& mapped = t.acls[initiator];
        const std::string acl = tpg + "/acls/" + initiator;
        for (const std::string& d : fs.subdirs(acl)) {
            const int n = lio::LunNumberOf(d);
            if (n < 0)
                continue;
            const std::string to = FirstLink(fs, acl + "/" + d);
            // A link ending in "/lun/lun_3" inside this portal group gives 3; no link, or one
            // leading elsewhere, gives -1.
            mapped[n] = to.compare(0, lunPrefix.size(), lunPrefix) == 0
                            ? lio::LunNumberOf(to.substr(lunPrefix.size()))
                            : -1;
        }
    }
    // The target directory can exist without its portal group, hence the exists test before the
    // read.
    t.openToAll = fs.exists(tpg + "/attrib/generate_node_acls") &&
                  fs.read(tpg + "/attrib/generate_node_acls") == "1";
    t.portals = fs.subdirs(tpg + "/np");
    t.group = fs.isDir(tpg);
    t.enabled = fs.exists(tpg + "/enable") && fs.read(tpg + "/enable") == "1";
    for (const std::string& d : fs.subdirs(lio::TargetDir(name)))
        if (d.rfind("tpgt_", 0) == 0 && d != "tpgt_1")
            t.otherTpgs.push_back(d);
    return t;
}

bool LinksToObjectOf(const std::string& object, const LunRecord& lun) {
    return object == lio::ObjectDir(false, lun.serial) ||
           object == lio::ObjectDir(true, lun.serial);
}

bool ObjectConfigured(const ConfigFs& fs, const LunRecord& lun) {
    // The first object directory found decides, fileio before iblock, the same order in which
    // exportLun picks one.
    for (bool block : {false, true}) {
        const std::string object = lio::ObjectDir(block, lun.serial);
        if (!fs.isDir(object))
            continue;
        if (!fs.exists(object + "/enable") || fs.read(object + "/enable") != "1")
            return false;
        // The kernel shows "T10 VPD Unit Serial Number: <serial>".
        const std::string serial = fs.read(object + "/wwn/vpd_unit_serial");
        const std::string shown = ": " + lun.serial;
        // Compared at the end of the text, with ": " in front, so that recorded serial "b12" does
        // not match a shown "ab12".
        return !lun.serial.empty() &&
               (serial == lun.serial ||
                (serial.size() >= shown.size() &&
                 serial.compare(serial.size() - shown.size(), shown.size(), shown) == 0));
    }
    return false;
}

bool OurLioLun(const LioTarget& seen, const TargetRecord& record, int n) {
    auto s = seen.luns.find(n);
    const LunRecord* r = record.lun(n);
    return s != seen.luns.end() && r != nullptr &&
           (s->second.empty() || LinksToObjectOf(s->second, *r));
}

std::string ForeignLioPieces(const LioTarget& seen, const TargetRecord& record) {
    std::string foreign;
    const auto add = [&](const std::string& what) {
        foreign += (foreign.empty() ? "" : ", ") + what;
    };
    for (const auto& [n, object] : seen.luns) {
        // A LUN without a link is passed over even when no record holds it, although OurLioLun
        // denies it.
        if (object.empty() || OurLioLun(seen, record, n))
            continue;
        const LunRecord* r = record.lun(n);
        if (r == nullptr)
            add("LUN " + std::to_string(n) + " (storage object " + Shown(object) +
                "), which its record does not hold");
        else
            add("LUN " + std::to_string(n) + " from the storage object " + Shown(object) +
                ", where its record holds serial " + Shown(r->serial) + " backed by " +
                Shown(r->path));
    }
    for (const std::string& tpg : seen.otherTpgs)
        add("the portal group " + Shown(tpg));
    return foreign;
}

}  // namespace scsitarget
}  // namespace ksso
