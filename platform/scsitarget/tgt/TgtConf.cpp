#include "scsitarget/tgt/TgtConf.h"

#include <algorithm>
#include <set>

#include "os/GrantTag.h"
#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

// What tgt's service would bring back of a LUN, compared as a whole.
bool SameLun(const LunRecord& a, const LunRecord& b) {
    return a.number == b.number && a.serial == b.serial && a.path == b.path &&
           DeviceId(a) == DeviceId(b);
}

std::vector<const LunRecord*> LiveLuns(const TargetRecord& r) {
    std::vector<const LunRecord*> live;
    for (const LunRecord& l : r.luns)
        if (l.state == LunState::Live)
            live.push_back(&l);
    return live;
}

bool SafeByte(char c, bool path) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '-' || c == '_' ||
           (path && (c == '/' || c == '+' || c == '@' || c == '='));
}

}  // namespace

std::string DeviceId(const LunRecord& lun) {
    return lun.grants.size() == 1 ? os::GrantTag(lun.grants[0]) : lun.serial;
}

std::string FormatTgtConf(const TargetRecord& record) {
    std::string out = "# Made by the ksso plug-in from its grant record; do not edit.\n<target " +
                      record.name + ">\n";
    std::vector<std::string> paths;
    for (const LunRecord* l : LiveLuns(record)) {
        // tgt-admin keys a target's LUNs by backing path, while LUNs of one
        // device for several hosts share theirs: each repeat is spelt anew,
        // and tgt opens the same file.
        std::string path = l->path;
        while (std::find(paths.begin(), paths.end(), path) != paths.end())
            path = "/." + path;
        paths.push_back(path);
        out += "    <backing-store " + path + ">\n        lun " + std::to_string(l->number) +
               "\n        scsi_sn " + l->serial + "\n        scsi_id " + DeviceId(*l) +
               // Another LUN of ours may serve the same device, which tgt-admin
               // would otherwise take for a device in use and leave out.
               "\n        allow-in-use yes\n    </backing-store>\n";
    }
    out += std::string("    initiator-address ") + kNoAddress + "\n";
    // A grant made with CHAP is left out: these files never hold a secret,
    // and tgt's service loads them at boot, before our service start binds
    // the accounts again, so the name alone would admit until then. Such a
    // target admits nobody until our service start restores it.
    const std::set<std::string> chap = record.chapInitiators();
    for (const std::string& initiator : record.initiators())
        if (chap.count(initiator) == 0)
            out += "    initiator-name " + initiator + "\n";
    return out + "</target>\n";
}

TargetRecord ConfCommon(const TargetRecord& a, const TargetRecord& b) {
    TargetRecord common(a.name);
    for (const LunRecord* l : LiveLuns(a)) {
        const LunRecord* other = b.lun(l->number);
        if (other == nullptr || other->state != LunState::Live || !SameLun(*l, *other))
            continue;
        LunRecord kept = *l;
        kept.grants.clear();
        kept.pendingGrants.clear();
        kept.chapGrants.clear();
        for (const std::string& g : l->grants)
            if (other->grantedTo(g)) {
                kept.grants.push_back(g);
                // Left out of either file, left out of the common one.
                if (l->withChap(g) || other->withChap(g))
                    kept.chapGrants.push_back(g);
            }
        // A LUN whose device id would change goes from the common file.
        if (DeviceId(kept) == DeviceId(*l))
            common.addLun(kept);
    }
    return common;
}

bool ConfWithin(const TargetRecord& b, const TargetRecord& a) {
    return FormatTgtConf(ConfCommon(a, b)) == FormatTgtConf(b);
}

std::string ConfValueProblem(const std::string& what, const std::string& value) {
    const bool path = what == "backing path";
    for (size_t i = 0; i < value.size(); ++i)
        if (!SafeByte(value[i], path))
            return "the " + what + " " + Shown(value) + " holds " + Shown(value.substr(i, 1)) +
                   ", which tgt's own configuration files cannot carry safely (tgt-admin passes "
                   "them to a shell); use only letters, digits and " +
                   (path ? "'.', ':', '-', '_', '/', '+', '@', '='" : "'.', ':', '-', '_'");
    return std::string();
}

}  // namespace scsitarget
}  // namespace ksso
