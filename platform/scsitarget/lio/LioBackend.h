// The requests of the service client, carried out on the kernel's own target
// through configfs: a target is an iSCSI target with one portal group, a LUN
// a storage object (fileio for a file, iblock for a block device) exported
// in that group, and a grant a LUN mapped into the initiator's ACL. The
// kernel masks per LUN, so each initiator sees only the LUNs granted to it,
// and a target that several mount hosts share needs no refusal.
//
// Crash consistency as for tgt: every changing request holds the state lock
// from its first look at configfs to its last record write; an addition is
// written to the record, marked as this client's, before the kernel is
// changed, a removal before it is carried out, and before acting on a target
// every request brings configfs in line with what its record comes to once
// the work of dead clients is settled. A grant stays this client's until the
// connection's requests end (finish): killed before that, its map never
// answered, and the next request withdraws the grant.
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
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/Settings.h"
#include "scsitarget/lio/ConfigFs.h"
#include "scsitarget/lio/LioView.h"

namespace ksso {
namespace scsitarget {

class LioBackend : public ServiceBackend {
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

    // Makes the records durable, logging what fails; the grants of maps not
    // ended by finish stay pending, for the next request to withdraw.
    ~LioBackend() override;

    const os::PlatformLog& log() const override { return *log_; }

    std::string startService() override;
    void addTarget(const std::string& name, const std::string& alias) override;
    void deleteTarget(const std::string& name) override;
    void createLun(const std::string& target, int bstorType, const std::string& props,
                   std::string& serial, int& lun) override;
    void deleteLun(const std::string& target, int lun) override;
    void mapHost(int lun, const std::string& target, const std::string& initiator) override;
    void unmapHost(int lun, const std::string& target, const std::string& initiator) override;
    void remapHost(int lun, const std::string& target, const std::string& source,
                   const std::string& destination) override;
    std::vector<std::string> listLuns(const std::string& command, const std::string& args) override;
    void finish() override;

private:
    struct Target {
        std::string name;
        std::optional<TargetRecord> record;
        LioTarget seen;
        std::string foreign;  // what the kernel's target holds that is not ours
    };

    RecordStore::Lock lock();
    Target lookUp(const std::string& name);
    void reread(Target& t) { t.seen = ReadLioTarget(*fs_, t.name); }
    // Throws unless the record and the kernel's target both exist.
    void managed(const Target& t) const;
    // Throws kNotManaged when the target holds what this backend did not make:
    // `doing` would add to it.
    void requireOnlyOurs(const Target& t, const std::string& doing) const;
    // Brings configfs in line with the settled record and writes the record
    // back (or removes it with the target). Throws kNotManaged, touching
    // nothing, when the kernel's target serves LUNs that are not the record's.
    void settle(Target& t, const std::set<std::string>& withdrawn = {});
    // Withdraws the admission of every initiator (openToAll).
    void closeToAll(Target& t);
    // Our portal group made anew with the portals, LUNs and mappings it
    // had (LioPieces.cpp): what the kernel generated in it goes with it.
    void remakeGroup(Target& t);
    // Our portal, or the group's enable, removed by hand put back.
    void restoreGroup(Target& t);
    // Our recorded LUNs whose export is missing (removed by hand) made again.
    void repair(Target& t, const TargetRecord& settled);
    // Whether this client's map of the connection holds that pending grant.
    bool heldByUs(const std::string& target, const LunRecord& l,
                  const std::string& initiator) const;
    // What listLuns answers: the settled record with this connection's grants.
    TargetRecord Listed(const TargetRecord& record) const;
    // Whether the kernel serves every grant of the record as recorded.
    static bool Served(const TargetRecord& listed, const LioTarget& seen);
    // The grants of this connection's maps made final (finish).
    void confirmGrants();

    // The pieces in configfs.
    void makeTarget(const std::string& name);
    void removeTarget(const LioTarget& seen);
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
    void requireChapFits(const std::string& target, const std::string& initiator,
                         const std::string& leaving);
    const config::ChapSecrets& chap();

    std::string restoreAll();
    void restore(const TargetRecord& kept);
    bool alive(const std::string& token) const { return store_.alive(token); }

    Settings settings_;
    std::shared_ptr<const os::PlatformLog> log_;
    std::unique_ptr<ConfigFs> fs_;
    PrepareKernel prepare_;
    ChapSource chapSource_;
    std::optional<config::ChapSecrets> chap_;  // this request's, once read
    RecordStore store_;
    // target -> LUN -> initiators this connection's maps granted, pending
    // until finish.
    std::map<std::string, std::map<int, std::set<std::string>>> held_;
};

}  // namespace scsitarget
}  // namespace ksso
