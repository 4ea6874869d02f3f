// What the backend remembers of a target it created: its LUNs and, per LUN,
// the initiators it was granted to (tgt itself only knows a per-target ACL).
// A record also says what a request was in the middle of, so that a request
// killed half-way is finished or undone by the next one: additions are
// written down before tgt is changed and rolled back unless their client is
// still alive; removals are written down first and carried through.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ksso {
namespace scsitarget {

enum class LunState {
    Live,      // made by a request that succeeded
    Pending,   // being made, or made and not granted yet, by `holder`
    Deleting,  // to be deleted from tgt, then from the record
};

// "live", "pending" or "deleting": as records and listings write it.
const char* LunStateName(LunState state);

struct LunRecord {
    LunRecord() = default;
    LunRecord(int n, std::string s, std::string p, std::vector<std::string> g = {})
        : number(n), serial(std::move(s)), path(std::move(p)), grants(std::move(g)) {}

    int number = 0;
    std::string serial;
    std::string path;                 // as given to tgt
    std::vector<std::string> grants;  // in effect
    // The data `path` named when the LUN was made ("ino:DEV:INO" or
    // "blk:RDEV"), which is what tgt serves even if the path is replaced
    // later; empty in records of older versions, where the path stands in.
    std::string identity;
    LunState state = LunState::Live;
    std::string holder;  // the client that made it, or is moving its grant
    // Granted by `holder` in a request that has not finished yet: never
    // restored, and withdrawn again if the holder dies.
    std::vector<std::string> pendingGrants;
    // Of the grants and pending grants, those made with CHAP: the initiator
    // had an account in chap.ini, bound to the target in tgt. A flag only;
    // the secret stays in chap.ini. A record without any is an older one,
    // or one without CHAP.
    std::vector<std::string> chapGrants;

    bool grantedTo(const std::string& initiator) const;
    bool withChap(const std::string& initiator) const;
    void setChap(const std::string& initiator, bool chap);
};

struct TargetRecord {
    TargetRecord() = default;
    explicit TargetRecord(std::string n, std::vector<LunRecord> l = {})
        : name(std::move(n)), luns(std::move(l)) {}

    std::string name;
    std::vector<LunRecord> luns;  // in ascending LUN order
    // Clients that added the target and may still put a LUN in it; an empty
    // target none of them is alive for is removed.
    std::vector<std::string> holders;
    bool deleting = false;  // to be deleted from tgt, then the record removed

    LunRecord* lun(int number);
    const LunRecord* lun(int number) const;
    void addLun(LunRecord lun);  // keeps the order
    void removeLun(int number);
    // Who tgt's ACL must admit: every initiator some LUN is granted to.
    std::set<std::string> initiators() const;
    // Those, and the grants of requests still under way.
    std::set<std::string> initiatorsWithPending() const;
    // Those of initiatorsWithPending() whose grant was made with CHAP.
    std::set<std::string> chapInitiators() const;
};

// A line-based text ending in a checksum line, so that a record cut short or
// altered reads as damaged; the path and the initiator name end their lines,
// names and paths never hold line breaks (refused before they get here).
std::string FormatRecord(const TargetRecord& record);
// Throws Failure when the text is not a whole, unaltered record (line breaks
// after its last line are padding).
TargetRecord ParseRecord(const std::string& text);

}  // namespace scsitarget
}  // namespace ksso
