// What configfs shows of one iSCSI target: its portal group's LUNs with the
// storage object each links to, and its ACLs with the LUNs mapped in each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scsitarget/TargetRecord.h"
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
    std::vector<std::string> portals;

    bool maps(const std::string& initiator, int lun) const;
    bool untouched() const { return luns.empty() && acls.empty(); }
};

LioTarget ReadLioTarget(const ConfigFs& fs, const std::string& name);

// Whether a tpg LUN links to the storage object that the backend makes for
// this recorded LUN.
bool LinksToObjectOf(const std::string& object, const LunRecord& lun);

// Empty when every tpg LUN that links to a storage object links to the one
// its record made; else which one does not.
std::string ForeignLioLuns(const LioTarget& seen, const TargetRecord& record);

}  // namespace scsitarget
}  // namespace ksso
