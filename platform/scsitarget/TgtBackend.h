// The requests of the service client, carried out on tgtd. Every request that
// changes something holds the state lock from its first look at tgt to its
// last record write, and acts only on tids it has just matched to target names
// in that look (tgtd hands tids out anew after a restart).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scsitarget/RecordStore.h"
#include "scsitarget/Settings.h"
#include "scsitarget/ShowOutput.h"
#include "scsitarget/Tgtadm.h"

namespace ksso {
namespace scsitarget {

class TgtBackend {
public:
    explicit TgtBackend(Settings settings);

    // Empty, or what was restored or dropped.
    std::string startService();
    void addTarget(const std::string& name, const std::string& alias);
    // Refused (kBusy), with nothing changed, while a LUN in it is granted to
    // anyone; LUNs granted to nobody go with the target.
    void deleteTarget(const std::string& name);
    void createLun(const std::string& target, int bstorType, const std::string& props,
                   std::string& serial, int& lun);
    void deleteLun(const std::string& target, int lun);
    void mapHost(int lun, const std::string& target, const std::string& initiator);
    void unmapHost(int lun, const std::string& target, const std::string& initiator);
    void remapHost(int lun, const std::string& target, const std::string& source,
                   const std::string& destination);
    std::vector<std::string> listLuns(const std::string& command, const std::string& args);

private:
    // One target as our records and tgt's latest listing show it.
    struct Target {
        std::optional<TargetRecord> record;
        std::vector<ShownTarget> all;
        const ShownTarget* shown = nullptr;  // into all
    };

    RecordStore::Lock lock();
    Target lookUp(const std::string& name);
    // tgt's view of a target we keep records of; throws unless both exist.
    const ShownTarget& managed(const Target& t, const std::string& name) const;
    // Unbinds the initiator if the ACL admits it and ends its sessions.
    void endAccess(const ShownTarget& t, const std::string& initiator);
    // Creates the target on a free tid, trying again when another process
    // took that tid first. nullopt: tgt already has a target of that name
    // (`all` then holds tgt's latest view). `shown`: whether `all` is a
    // listing already, else the first try goes by the tid hint.
    std::optional<int> createTarget(const std::string& name, std::vector<ShownTarget>& all,
                                    bool shown);
    std::vector<ShownTarget> launchTgtd();
    std::string restoreMissing(std::vector<ShownTarget>& all);

    Settings settings_;
    Tgtadm tgtadm_;
    RecordStore store_;
};

void RequireTargetName(const std::string& name);
void RequireInitiatorName(const std::string& name);
// Empty when the program can be run: a path to an executable file, or a name
// found on PATH.
std::string ProgramProblem(const std::string& program);

}  // namespace scsitarget
}  // namespace ksso
