// The files of the demo's working directory: the snapshot, the platform
// configuration that points the plug-in at the private tgtd, and the host's
// record file, the hand-over between the storage host and the mount host.
#pragma once

#include <string>

#include "DemoWorld.h"

namespace ksso {
namespace harness {

// A sparse file of the snapshot's size whose first sector holds the marker.
bool MakeSnapshot(Demo& d, std::string& error);
// registry.ini and clients.ini in the configuration directory, also shown.
bool WriteConfig(Demo& d, std::string& error);
// The record of the hardware snapshot, also shown.
bool WriteSnapshotSet(Demo& d, std::string& error);
// Target IQN and LUN number as the target side wrote them into the record file.
bool ReadExport(Demo& d, std::string& iqn, std::string& lun);
// The LUN's address as libiscsi's tools take it.
std::string LunUrl(Demo& d, const std::string& iqn, const std::string& lun);
// The working directory and all in it.
void RemoveTree(const std::string& path);

}  // namespace harness
}  // namespace ksso
