// CHAP on the kernel's target. An initiator that chap.ini gives an account is
// admitted only by an ACL that demands that account; the accounts are read
// from chap.ini whenever an ACL is made, by a grant, a move or the restore
// after a reboot, never from the records, which hold no secret.
//
// What the kernel does (drivers/target/iscsi): a portal group's
// attrib/authentication = 1 takes "None" out of the AuthMethod it offers, so
// an initiator without CHAP can log in to no ACL of that group; with 0, an
// ACL's account is a choice the initiator may decline, unless the ACL's own
// attrib/authentication (kernels from 5.16 on) is 1. A portal group is
// therefore all CHAP or none. For a CHAP ACL the group's switch is set
// before the ACL exists, the ACL's own is pinned where the kernel has it, and
// the account is written before a LUN is mapped: an ACL without its account
// yet admits nobody. Secrets go to configfs only, through writeSecret.
#include "scsitarget/core/ChapFit.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/lio/LioBackend.h"
#include "scsitarget/lio/LioLayout.h"

namespace ksso {
namespace scsitarget {
namespace {

using config::ChapCredentials;

// What the kernel shows for an attribute never set or cleared ("NULL").
bool Unset(const std::string& value) {
    return value.empty() || value == "NULL";
}

std::string ReadIf(const ConfigFs& fs, const std::string& path) {
    return fs.exists(path) ? fs.read(path) : std::string();
}

bool Holds(const ConfigFs& fs, const std::string& path, const config::ChapAccount& a) {
    return a.empty() ? Unset(ReadIf(fs, path)) : ReadIf(fs, path) == a.user;
}

// Whether the existing ACL demands exactly the account `c`, so that every
// session it let in went through that account (or, with none, through none).
bool Demands(const ConfigFs& fs, const std::string& acl, const std::string& groupSwitch,
             const ChapCredentials& c) {
    const std::string auth = acl + "/auth/";
    const bool pinned = ReadIf(fs, acl + "/attrib/authentication") == "1";
    if (!c.enabled())
        return !pinned && Unset(ReadIf(fs, auth + "userid"));
    if (!pinned && ReadIf(fs, groupSwitch) != "1")
        return false;
    if (!Holds(fs, auth + "userid", c.initiator) ||
        ReadIf(fs, auth + "password") != c.initiator.secret ||
        !Holds(fs, auth + "userid_mutual", c.target))
        return false;
    return c.mutual() ? ReadIf(fs, auth + "password_mutual") == c.target.secret
                      : Unset(ReadIf(fs, auth + "password_mutual"));
}

}  // namespace

const config::ChapSecrets& LioBackend::chap() {
    if (!chap_) {
        try {
            chap_ = chapSource_();
        } catch (const std::exception& e) {
            // ChapSecrets' messages hold no secret.
            throw Failure(kInvalidRequest, std::string("the CHAP accounts cannot be read: ") +
                                               e.what() + "; correct chap.ini and repeat");
        }
    }
    return *chap_;
}

void LioBackend::requireChapFitsAcls(const std::string& target, const std::string& initiator,
                                     const std::string& leaving, const std::string& doing) {
    std::vector<ChapOfGrant> others;
    for (const std::string& other : fs_->subdirs(lio::TpgDir(target) + "/acls"))
        if (other != initiator && other != leaving) {
            const ChapCredentials theirs = chap().lookup(other);
            others.push_back({other, theirs.enabled(), theirs});
        }
    if (std::string why = ChapMisfit(
            doing.empty() ? "access for " + Shown(initiator) + " to " + Shown(target) : doing,
            initiator, chap().lookup(initiator), others, false, kService);
        !why.empty())
        throw Failure(kInvalidRequest, why);
}

void LioBackend::admit(const std::string& target, const std::string& initiator,
                       const std::string& leaving) {
    requireChapFitsAcls(target, initiator, leaving);
    const ChapCredentials c = chap().lookup(initiator);
    const std::string acl = lio::AclDir(target, initiator);
    const std::string groupSwitch = lio::TpgDir(target) + "/attrib/authentication";
    const std::string wanted = c.enabled() ? "1" : "0";
    std::map<int, int> mapped;
    if (fs_->isDir(acl)) {
        if (Demands(*fs_, acl, groupSwitch, c)) {
            if (ReadIf(*fs_, groupSwitch) != wanted)
                fs_->write(groupSwitch, wanted);
            return;
        }
        // Its sessions came in by another account or none: they end with
        // the ACL, and its LUNs come back under the account of now.
        mapped = ReadLioTarget(*fs_, target).acls[initiator];
        log_->info("ending the sessions of " + Shown(initiator) + " in " + Shown(target) +
                   " and admitting it again: its ACL does not demand the CHAP account that " +
                   "chap.ini gives it now (" + (c.origin.empty() ? "none" : c.origin) + ")");
        removeAcl(target, initiator);
    }
    if (ReadIf(*fs_, groupSwitch) != wanted)
        fs_->write(groupSwitch, wanted);
    fs_->makeDir(acl);
    if (c.enabled()) {
        if (fs_->exists(acl + "/attrib/authentication"))
            fs_->write(acl + "/attrib/authentication", "1");
        const std::string auth = acl + "/auth/";
        fs_->write(auth + "userid", c.initiator.user);
        fs_->writeSecret(auth + "password", c.initiator.secret);
        // "NULL" clears what an earlier account may have left.
        fs_->write(auth + "userid_mutual", c.mutual() ? c.target.user : "NULL");
        if (c.mutual())
            fs_->writeSecret(auth + "password_mutual", c.target.secret);
        else
            fs_->write(auth + "password_mutual", "NULL");
    }
    for (const auto& [n, tpgLun] : mapped) {
        if (n != tpgLun)
            continue;
        fs_->makeDir(lio::MappedLunDir(target, initiator, n));
        fs_->link(lio::TpgLunDir(target, n),
                  lio::MappedLunDir(target, initiator, n) + "/" + lio::kLinkName);
    }
    if (c.enabled())
        log_->info("admitted " + Shown(initiator) + " to " + Shown(target) + " with CHAP" +
                   (c.mutual() ? " (mutual)" : "") + ", account from " + c.origin);
}

}  // namespace scsitarget
}  // namespace ksso
