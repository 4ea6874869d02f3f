// The configfs steps of each piece the backend makes or removes.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "scsitarget/core/Failure.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
namespace {

void RemoveLinks(ConfigFs& fs, const std::string& dir) {
    for (const std::string& l : fs.links(dir))
        fs.unlink(dir + "/" + l);
}

// Our portal group, not yet enabled, without its portal.
void MakeGroup(ConfigFs& fs, const std::string& name) {
    fs.makeDir(lio::kIscsiDir);
    fs.makeDir(lio::TargetDir(name));
    const std::string tpg = lio::TpgDir(name);
    fs.makeDir(tpg);
    // Only explicit ACLs admit anyone: no demo mode, no generated ACLs.
    fs.write(tpg + "/attrib/generate_node_acls", "0");
    fs.write(tpg + "/attrib/demo_mode_write_protect", "1");
    // CHAP is the ACLs' business (admit); an add repeated on a target whose
    // ACLs demand it must not lift that.
    if (fs.subdirs(tpg + "/acls").empty())
        fs.write(tpg + "/attrib/authentication", "0");
}

}  // namespace

void LioBackend::makeTarget(const std::string& name) {
    MakeGroup(*fs_, name);
    fs_->makeDir(lio::PortalDir(name, settings_.lioPortal));
    // The kernel refuses to enable a portal group twice.
    if (fs_->read(lio::TpgDir(name) + "/enable") != "1")
        fs_->write(lio::TpgDir(name) + "/enable", "1");
}

// An initiator that logged in while the group admitted every initiator has
// an ACL the kernel generated for it, which configfs does not show. Once its
// session has ended the kernel keeps that ACL (the cache switches itself on
// with demo mode), and it admits the name to our LUNs again after demo mode,
// the cache and the group were switched off; the kernel frees it only with
// its group, so the group is made anew as it was. Disabled first, it lets
// nobody in meanwhile, and its sessions end.
void LioBackend::remakeGroup(Target& t) {
    const LioTarget was = t.seen;
    const std::string tpg = lio::TpgDir(t.name);
    removeGroup(was);

    MakeGroup(*fs_, t.name);
    // Its portals as they were (someone else's too), and ours.
    for (const std::string& portal : was.portals)
        fs_->makeDir(tpg + "/np/" + portal);
    fs_->makeDir(lio::PortalDir(t.name, settings_.lioPortal));
    std::set<int> served;
    for (const auto& [n, object] : was.luns) {
        const LunRecord* l = t.record->lun(n);
        if (l == nullptr || object.empty() || !LinksToObjectOf(object, *l))
            continue;  // half made: the settling repairs it from the record
        exportLun(t.name, *l);
        served.insert(n);
    }
    // The recorded grants' mappings as they were, also those of maps still
    // running (the settling withdraws those of dead ones); one made by hand
    // is not made again.
    for (const auto& [initiator, mapped] : was.acls)
        for (const auto& [m, tpgLun] : mapped) {
            const LunRecord* l = t.record->lun(m);
            if (served.count(tpgLun) == 0)
                continue;  // nothing to reach
            if (m == tpgLun && l != nullptr &&
                (l->grantedTo(initiator) ||
                 std::find(l->pendingGrants.begin(), l->pendingGrants.end(), initiator) !=
                     l->pendingGrants.end())) {
                mapLun(t.name, initiator, m);
                continue;
            }
            log_->info("the access of " + Shown(initiator) + " to LUN " + std::to_string(tpgLun) +
                       " of " + Shown(t.name) +
                       " is not made again with the group: no grant justifies it (made by "
                       "hand, or left by a request that is gone)");
        }
    fs_->write(tpg + "/enable", "1");
    reread(t);
}

void LioBackend::removeGroup(const LioTarget& seen) {
    const std::string tpg = lio::TpgDir(seen.name);
    // Disabled first, so that nobody logs in while it goes.
    if (fs_->exists(tpg + "/enable") && fs_->read(tpg + "/enable") != "0")
        fs_->write(tpg + "/enable", "0");
    for (const auto& acl : seen.acls)
        removeAcl(seen.name, acl.first);
    for (const auto& lun : seen.luns)
        unexportLun(seen.name, lun.first);
    for (const std::string& portal : seen.portals)
        fs_->removeDir(tpg + "/np/" + portal);
    fs_->removeDir(tpg);
}

void LioBackend::removeTarget(const LioTarget& seen) {
    removeGroup(seen);
    fs_->removeDir(lio::TargetDir(seen.name));
}

void LioBackend::makeObject(const LunRecord& lun) {
    struct stat st;
    if (::stat(lun.path.c_str(), &st) != 0)
        throw Failure(kNotFound, "the backing path " + Shown(lun.path) + " is gone");
    const bool block = S_ISBLK(st.st_mode);
    const std::string object = lio::ObjectDir(block, lun.serial);
    fs_->makeDir(lio::HbaDir(block));
    fs_->makeDir(object);
    // A file has no size of its own for the kernel; a device has.
    fs_->write(object + "/control", block ? "udev_path=" + lun.path
                                          : "fd_dev_name=" + lun.path + ",fd_dev_size=" +
                                                std::to_string(static_cast<long long>(st.st_size)));
    // Before the LUN is exported: the kernel refuses to change an exported
    // device's serial.
    fs_->write(object + "/wwn/vpd_unit_serial", lun.serial);
    fs_->write(object + "/enable", "1");
}

void LioBackend::removeObject(const LunRecord& lun) {
    for (bool block : {false, true})
        if (fs_->isDir(lio::ObjectDir(block, lun.serial)))
            fs_->removeDir(lio::ObjectDir(block, lun.serial));
}

void LioBackend::exportLun(const std::string& target, const LunRecord& lun) {
    const std::string dir = lio::TpgLunDir(target, lun.number);
    std::string object = lio::ObjectDir(false, lun.serial);
    if (!fs_->isDir(object))
        object = lio::ObjectDir(true, lun.serial);
    fs_->makeDir(dir);
    fs_->link(object, dir + "/" + lio::kLinkName);
}

void LioBackend::unexportLun(const std::string& target, int lun) {
    const std::string dir = lio::TpgLunDir(target, lun);
    RemoveLinks(*fs_, dir);
    fs_->removeDir(dir);
}

void LioBackend::mapLun(const std::string& target, const std::string& initiator, int lun,
                        const std::string& leaving) {
    const std::string dir = lio::MappedLunDir(target, initiator, lun);
    admit(target, initiator, leaving);
    fs_->makeDir(dir);
    fs_->link(lio::TpgLunDir(target, lun), dir + "/" + lio::kLinkName);
}

void LioBackend::unmapLun(Target& t, const std::string& initiator, int lun) {
    const std::string dir = lio::MappedLunDir(t.name, initiator, lun);
    RemoveLinks(*fs_, dir);
    fs_->removeDir(dir);
    auto acl = t.seen.acls.find(initiator);
    if (acl == t.seen.acls.end())
        return;
    acl->second.erase(lun);
    if (acl->second.empty()) {
        removeAcl(t.name, initiator);
        t.seen.acls.erase(acl);
    }
}

void LioBackend::removeAcl(const std::string& target, const std::string& initiator) {
    const std::string acl = lio::AclDir(target, initiator);
    for (const std::string& d : fs_->subdirs(acl)) {
        if (lio::LunNumberOf(d) < 0)
            continue;
        RemoveLinks(*fs_, acl + "/" + d);
        fs_->removeDir(acl + "/" + d);
    }
    // The kernel ends the initiator's sessions before the ACL goes.
    fs_->removeDir(acl);
}

}  // namespace scsitarget
}  // namespace ksso
