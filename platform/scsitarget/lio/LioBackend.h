// The requests of the service client, carried out on the kernel's own target
// through configfs: a target is an iSCSI target with one portal group, a LUN
// a storage object (fileio for a file, iblock for a block device) exported
// in that group, and a grant a LUN mapped into the initiator's ACL. The
// kernel masks per LUN, so each initiator sees only the LUNs granted to it,
// and a target that several mount hosts share needs no refusal.
//
// The kernel-target driver of the request engine (core/Engine.h): configfs
// read one target at a time, changed one piece at a time.
//
// What this backend did not make is never deleted or added to: a target
// that holds a foreign LUN or portal group is neither extended nor granted
// in, and when it is to go only our own LUNs and grants are removed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/ChapSecrets.h"
#include "os/PlatformLog.h"
#include "scsitarget/ServiceBackend.h"
#include "scsitarget/core/Engine.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/Settings.h"
#include "scsitarget/lio/ConfigFs.h"
#include "scsitarget/lio/LioView.h"

namespace ksso {
namespace scsitarget {

class LioBackend : public Engine<LioBackend> {
public:
    // Run at every service start: loads modules and mounts configfs.
    using PrepareKernel = std::function<void()>;
    // The CHAP accounts, read once per request that needs them.
    using ChapSource = std::function<config::ChapSecrets()>;

    // Without `fs`, configfs at settings.configfsRoot, prepared with
    // PrepareKernelTarget; without `chap`, ChapSecrets::Load(). Throws
    // Failure when sLioPortal is no portal.
    explicit LioBackend(Settings settings, std::shared_ptr<const os::PlatformLog> log = nullptr,
                        std::unique_ptr<ConfigFs> fs = nullptr, PrepareKernel prepare = nullptr,
                        ChapSource chap = nullptr);

    // Ends the connection's requests (Engine::endConnection).
    ~LioBackend() override;

    std::string startService() override;

private:
    friend class Engine<LioBackend>;

    struct Target {
        std::string name;
        std::optional<TargetRecord> record;
        LioTarget seen;
        std::string foreign;  // what the kernel's target holds that is not ours
    };

    // What the engine asks of a driver (core/Engine.h), in LioEngine.cpp.
    static constexpr const char* kService = "the kernel's target";
    static constexpr bool kMasksPerLun = true;
    static void requireTargetName(const std::string& name);
    static void requireInitiatorName(const std::string& name);
    // Under the state lock; chap.ini is read afresh by each request.
    void carryOut(const std::string& target, const std::function<void()>& request);
    Target lookUpIfRecorded(const std::string& name) { return lookUp(name); }
    void relook(Target& t) { reread(t); }
    static bool inService(const Target& t) { return t.seen.exists; }
    static bool untouched(const Target& t) { return t.seen.untouched(); }
    static bool servesData(const Target& t, int lun);
    static bool lunNumberTaken(const Target& t, int lun) { return t.seen.luns.count(lun) != 0; }
    static bool reaches(const Target& t, const std::string& initiator) {
        return t.seen.acls.count(initiator) != 0;
    }
    static std::string describe(const Target& t);
    static std::string at(const Target&) { return std::string(); }
    ManagedWords managedWords(const Target& t) const;
    // Each piece is made only where it is missing: a target found half made
    // is completed.
    static bool complete(const Target&) { return false; }
    bool makeTarget(Target& t);
    static void requireBackingFits(const std::string&) {}
    void makeLun(Target& t, const LunRecord& lun, Undo& undo);
    static void contradicted(const Target&, const std::string&) {}
    config::ChapCredentials chapOf(const std::string& initiator, const std::string& doing);
    static bool grantInEffect(const Target& t, const LunRecord& l, const std::string& initiator,
                              const config::ChapCredentials&) {
        return t.seen.maps(initiator, l.number);
    }
    void requireChapFits(const Target& t, const TargetRecord& planned, const std::string& initiator,
                         const config::ChapCredentials& chap, const std::string& leaving,
                         const std::string& doing);
    static void planGrant(TargetRecord&, const std::string&, const config::ChapCredentials&) {}
    void grant(Target& t, const LunRecord& l, const std::string& initiator,
               const config::ChapCredentials& chap);
    static void granted(Target&, const std::string&, bool, const config::ChapCredentials&) {}
    // The ACL, with the account it demanded, went with the initiator's last LUN.
    static void revoked(Target&, const std::string&, bool) {}
    void move(Target& t, const LunRecord& moved, const std::string& source,
              const std::string& destination, const config::ChapCredentials& chap,
              const std::string& leaving);
    static void moveUndone(Target&, int) {}
    // Whether the kernel serves every grant of the listed record as recorded,
    // through our enabled portal group, to those granted alone.
    bool servesListed(const TargetRecord& listed) const;
    static void endRequests() {}

    Target lookUp(const std::string& name, Need need = Need::Access);
    void reread(Target& t) { t.seen = ReadLioTarget(*fs_, t.name); }
    // The steps of settling (core/EngineSettle.h), in LioConverge.cpp: what
    // the kernel's target holds that is not ours (t.foreign); the target
    // removed whole; our grants and LUNs taken out of a target that stays for
    // what is not ours; the rest brought to the settled record (mappings
    // nobody holds a grant for removed, LUNs that go unexported, lost ones
    // made again, missing mappings made); the storage objects of LUNs that
    // went removed.
    bool findForeign(Target& t, const TargetRecord& before);
    static bool lookedAtInThisCall(const Target&) { return true; }
    void removeWhole(Target& t);
    void leaveOurs(Target& t, const TargetRecord& before, const std::set<std::string>& withdrawn);
    void converge(Target& t, const TargetRecord& before, TargetRecord& settled,
                  const std::set<std::string>& withdrawn);
    static void released(Target&, const TargetRecord&) {}
    void dropObjects(const TargetRecord& before, const TargetRecord& kept);
    static bool holdsForeign(const Target& t) { return !t.foreign.empty(); }
    static std::string foreignWords(const Target& t) { return t.foreign; }
    std::string foreignRemedy(const Target& t) const;
    std::string removalHint(const Target& t) const;
    void endUnjustified(Target& t, const TargetRecord& before, const TargetRecord& kept,
                        const std::set<std::string>& withdrawn);
    void removeGone(Target& t, const TargetRecord& before, const TargetRecord& kept);
    // Withdraws the admission of every initiator (openToAll).
    void closeToAll(Target& t);
    // Our portal group made anew with the portals, LUNs and mappings it
    // had (LioPieces.cpp): what the kernel generated in it goes with it.
    void remakeGroup(Target& t);
    // Our portal, or the group's enable, removed by hand put back.
    void restoreGroup(Target& t);
    // Our recorded LUNs whose export is missing (removed by hand) made again.
    void repair(Target& t, const TargetRecord& settled);

    // The pieces in configfs.
    void makeTarget(const std::string& name);
    void removeTarget(const LioTarget& seen);
    // Our portal group, emptied (disabled first) and removed.
    void removeGroup(const LioTarget& seen);
    void makeObject(const LunRecord& lun);
    void removeObject(const LunRecord& lun);
    void exportLun(const std::string& target, const LunRecord& lun);
    void unexportLun(const std::string& target, int lun);
    // Admits the initiator first (below). `leaving`: an initiator whose ACL
    // goes right after, as the source of a move.
    void mapLun(const std::string& target, const std::string& initiator, int lun,
                const std::string& leaving = std::string());
    // Unmaps the LUN and, when the initiator is left with none, removes its
    // ACL, which ends its sessions.
    void unmapLun(Target& t, const std::string& initiator, int lun);
    void removeAcl(const std::string& target, const std::string& initiator);

    // CHAP (LioChap.cpp). The ACL of the initiator, made or kept so that it
    // demands exactly the account chap.ini gives it, before any LUN is mapped.
    void admit(const std::string& target, const std::string& initiator, const std::string& leaving);
    // Throws unless the initiator's account and those of the target's other
    // ACLs (but `leaving`) are all CHAP or all none.
    // `doing`: the request in words, for the refusal.
    void requireChapFitsAcls(const std::string& target, const std::string& initiator,
                             const std::string& leaving, const std::string& doing = std::string());
    const config::ChapSecrets& chap();

    std::string restoreAll();
    void restore(const TargetRecord& kept);
    std::unique_ptr<ConfigFs> fs_;
    PrepareKernel prepare_;
    ChapSource chapSource_;
    std::optional<config::ChapSecrets> chap_;  // this request's, once read
};

}  // namespace scsitarget
}  // namespace ksso

#include "scsitarget/core/EngineSettle.h"  // settle(), for every file of this driver
