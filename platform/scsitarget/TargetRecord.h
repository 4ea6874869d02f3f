// What the backend remembers of a target it created: its LUNs and, per LUN,
// the initiators it was granted to (tgt itself only knows a per-target ACL).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ksso {
namespace scsitarget {

struct LunRecord {
    int number = 0;
    std::string serial;
    std::string path;  // as given to tgt
    std::vector<std::string> grants;

    bool grantedTo(const std::string& initiator) const;
};

struct TargetRecord {
    std::string name;
    std::vector<LunRecord> luns;  // in ascending LUN order

    LunRecord* lun(int number);
    const LunRecord* lun(int number) const;
    void addLun(LunRecord lun);  // keeps the order
    void removeLun(int number);
    // Who tgt's ACL must admit: every initiator some LUN is granted to.
    std::set<std::string> initiators() const;
};

// A line-based text; the path and the initiator name end their lines, names
// and paths never hold line breaks (refused before they get here).
std::string FormatRecord(const TargetRecord& record);
// Throws Failure when the text is not a record.
TargetRecord ParseRecord(const std::string& text);

}  // namespace scsitarget
}  // namespace ksso
