// Where the kernel target backend keeps each thing in configfs, relative to
// its root. One portal group per target (tpgt_1); a LUN's storage object is
// named after the LUN's serial, under HBAs of our own index, so that it is
// told apart from storage objects other tools made.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {
namespace lio {

constexpr const char* kIscsiDir = "target/iscsi";
constexpr const char* kCoreDir = "target/core";
// The name of the links the backend makes; links of any name are read.
constexpr const char* kLinkName = "ksso";
constexpr const char* kObjectPrefix = "ksso-";

std::string TargetDir(const std::string& target);
std::string TpgDir(const std::string& target);
std::string PortalDir(const std::string& target, const std::string& portal);
std::string TpgLunDir(const std::string& target, int lun);
std::string AclDir(const std::string& target, const std::string& initiator);
std::string MappedLunDir(const std::string& target, const std::string& initiator, int lun);

// fileio for regular files, iblock for block devices.
std::string HbaDir(bool block);
std::string ObjectDir(bool block, const std::string& serial);

// N of a directory named "lun_N", or -1.
int LunNumberOf(const std::string& dirName);

}  // namespace lio
}  // namespace scsitarget
}  // namespace ksso
