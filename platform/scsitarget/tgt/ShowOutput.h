// tgt's own view of its targets: the output of "tgtadm --op show --mode target".
#pragma once

#include <string>
#include <vector>

namespace ksso {
namespace scsitarget {

struct ShownLun {
    int number = -1;
    std::string type;    // "controller" for tgt's LUN 0, "disk" for ours
    std::string serial;  // SCSI SN
    std::string path;    // backing store path ("None" for the controller)

    bool isData() const { return number > 0 && type != "controller"; }
};

struct ShownNexus {
    long long id = -1;  // the session id tgtadm's --sid takes
    std::string initiator;
    std::vector<int> connections;
};

struct ShownTarget {
    int tid = 0;
    std::string name;
    std::string state;
    std::vector<ShownLun> luns;
    std::vector<ShownNexus> nexuses;
    std::vector<std::string> acl;  // initiator names and addresses, as tgt lists them
    // CHAP accounts bound to the target; known only from a full listing.
    std::vector<std::string> incomingAccounts;
    std::string outgoingAccount;
    bool accountsShown = false;

    const ShownLun* lun(int number) const;
    std::vector<const ShownLun*> dataLuns() const;
    bool admits(const std::string& entry) const;
};

// Throws Failure when the text does not have tgt's show layout.
std::vector<ShownTarget> ParseShowTargets(const std::string& text);

const ShownTarget* FindTarget(const std::vector<ShownTarget>& targets, const std::string& name);

// The lowest tid, from `from` up, that no shown target uses.
int FreeTid(const std::vector<ShownTarget>& targets, int from = 1);

}  // namespace scsitarget
}  // namespace ksso
