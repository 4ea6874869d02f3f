#include "KSSnapSCSIServerUtils.h"

// TODO(issue 3)
const char* const ScsiServerTargetIqnBase = "iqn.2026-12.com.example.scsiserver:";
void GenerateGUID(std::string&) {}
void GetScsiTargetIdForDevice(const std::string&, std::string&) {}
void GetScsiTargetIdForSnapDevice(KSSO::SnapInfo*, std::string&) {}
void GetScsiTargetIdForDevSnap(std::string&) {}
