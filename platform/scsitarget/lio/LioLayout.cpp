/*
 * Maps targets, portals, LUNs, ACLs and storage objects to their configfs directories, and reads a
 * LUN number back from a directory name. The paths build on one another, so a change to TargetDir
 * or TpgDir moves everything beneath it. Nothing here touches the file system.
 */
#include "scsitarget/lio/LioLayout.h"

#include <cstdlib>

namespace ksso {
namespace scsitarget {
namespace lio {
namespace {

// Apart from the indexes other tools start counting at.
constexpr const char* kHbaIndex = "_4096";

}  // namespace

std::string TargetDir(const std::string& target) {
    return std::string(kIscsiDir) + "/" + target;
}

std::string TpgDir(const std::string& target) {
    return TargetDir(target) + "/tpgt_1";
}

std::string PortalDir(const std::string& target, const std::string& portal) {
    return TpgDir(target) + "/np/" + portal;
}

std::string TpgLunDir(const std::string& target, int lun) {
    return TpgDir(target) + "/lun/lun_" + std::to_string(lun);
}

std::string AclDir(const std::string& target, const std::string& initiator) {
    return TpgDir(target) + "/acls/" + initiator;
}

std::string MappedLunDir(const std::string& target, const std::string& initiator, int lun) {
    return AclDir(target, initiator) + "/lun_" + std::to_string(lun);
}

std::string HbaDir(bool block) {
    return std::string(kCoreDir) + "/" + (block ? "iblock" : "fileio") + kHbaIndex;
}

// The kind is part of the path: the same serial with the other `block` value names a different
// directory.
std::string ObjectDir(bool block, const std::string& serial) {
    return HbaDir(block) + "/" + kObjectPrefix + serial;
}

// Gives -1 for a name that is not "lun_" plus one to five digits: "lun_12" gives 12, "lun_" and
// "lun_1x" give -1. The length limit keeps n at 99999 or less, so it cannot overflow.
int LunNumberOf(const std::string& dirName) {
    const std::string prefix = "lun_";
    if (dirName.compare(0, prefix.size(), prefix) != 0 || dirName.size() == prefix.size() ||
        dirName.size() > prefix.size() + 5)
        return -1;
    int n = 0;
    for (size_t i = prefix.size(); i < dirName.size(); ++i) {
        if (dirName[i] < '0' || dirName[i] > '9')
            return -1;
        n = n * 10 + (dirName[i] - '0');
    }
    return n;
}

}  // namespace lio
}  // namespace scsitarget
}  // namespace ksso
