// What configfs shows of one iSCSI target: its portal group's LUNs with the
// storage object each links to, and its ACLs with the LUNs mapped in each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scsitarget/core/TargetRecord.h"
#include "scsitarget/lio/ConfigFs.h"

namespace ksso {
namespace scsitarget {

struct LioTarget {
    std::string name;
    bool exists = false;
    // tpg LUN number -> the storage object it links to ("target/core/..."),
    // empty while it links to none.
    std::map<int, std::string> luns;
    // initiator -> mapped LUN number -> the tpg LUN it links to (-1: none).
    std::map<std::string, std::map<int, int>> acls;
    // The network portals of our portal group (np/): the one of sLioPortal
    // is ours, any other someone else's, left as it is.
    std::vector<std::string> portals;
    // Our portal group exists and accepts logins (enable is 1): disabled, or
    // without our portal, it serves no initiator, granted or not.
    bool group = false;
    bool enabled = false;
    // Portal groups besides ours (tpgt_1): never made by this backend.
    std::vector<std::string> otherTpgs;
    // Our portal group admits every initiator (generate_node_acls = 1, set
    // by hand: this backend makes its groups with explicit ACLs only).
    bool openToAll = false;

    bool maps(const std::string& initiator, int lun) const;
    bool hasPortal(const std::string& portal) const;
    bool untouched() const { return luns.empty() && acls.empty() && otherTpgs.empty(); }
};

LioTarget ReadLioTarget(const ConfigFs& fs, const std::string& name);

// Whether a tpg LUN links to the storage object that the backend makes for
// this recorded LUN.
bool LinksToObjectOf(const std::string& object, const LunRecord& lun);

// Whether the storage object the backend makes for this recorded LUN exists
// configured as the record says: enabled (the kernel enables only a device
// whose control was written) and carrying the LUN's serial, which is written
// before the enable. The control itself cannot be read back.
bool ObjectConfigured(const ConfigFs& fs, const LunRecord& lun);

// Whether the tpg LUN `n` is one this backend made: recorded, and linked to
// the storage object its record made (or, half made, to none).
bool OurLioLun(const LioTarget& seen, const TargetRecord& record, int n);

// Empty when the target holds nothing this backend did not make; else what
// it holds besides (LUNs linked to other storage objects or not recorded,
// other portal groups), in words for the log.
std::string ForeignLioPieces(const LioTarget& seen, const TargetRecord& record);

}  // namespace scsitarget
}  // namespace ksso
