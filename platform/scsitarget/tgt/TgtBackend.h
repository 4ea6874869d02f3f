// The tgt driver of the request engine (core/Engine.h): tgtd's targets,
// LUNs, ACL and sessions, looked at through tgtadm and changed one at a time.
// tgt's ACL is per target, so a grant admits its initiator to every LUN of
// the target: the engine has this driver check what a change would expose.
// Every request holds the state lock from its first look at tgt to its last
// record write, and acts only on tids it has just matched to target names in
// that look (tgtd hands tids out anew after a restart): a mark on the tid
// says where to look, and a listing made in the same call proves it.
#pragma once

#include <chrono>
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
#include "scsitarget/core/Ownership.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/Settings.h"
#include "scsitarget/tgt/ShowOutput.h"
#include "scsitarget/tgt/Tgtadm.h"

namespace ksso {
namespace scsitarget {

class TgtBackend : public Engine<TgtBackend> {
public:
    // Without a log, one is made from settings.log.
    explicit TgtBackend(Settings settings, std::shared_ptr<const os::PlatformLog> log = nullptr);
    // Ends the connection's requests (Engine::endConnection).
    ~TgtBackend() override;

    std::string startService() override;

private:
    friend class Engine<TgtBackend>;

    // One target as our records and tgt's latest listing show it.
    struct Target {
        std::string name;
        std::optional<TargetRecord> record;
        std::vector<ShownTarget> all;
        const ShownTarget* shown = nullptr;  // into all
        // `shown` was built from the record, where the mark says the target
        // is, not from a listing: an answer of tgt that contradicts it ends
        // the request (Contradicted).
        bool fromMark = false;
        // The data LUNs tgt serves there that no record of ours holds, as
        // settle found them in a listing.
        std::vector<core::ObservedLun> foreign;
        // `all` is a listing made for this request (not only a record read).
        bool looked = false;
    };

    // What the engine asks of a driver (core/Engine.h), in TgtEngine.cpp.
    static constexpr const char* kService = "tgt";
    static constexpr bool kMasksPerLun = false;
    static void requireTargetName(const std::string& name);
    static void requireInitiatorName(const std::string& name);
    // Under the state lock, the request's targets marked as under way; an
    // answer of tgt that contradicts a mark carries the request out again
    // from a full listing.
    void carryOut(const std::string& target, const std::function<void()>& request);
    Target lookUpIfRecorded(const std::string& name);
    void relook(Target& t) { relist(t); }
    bool inService(const Target& t) const { return t.shown != nullptr; }
    static bool untouched(const Target& t);
    static bool servesData(const Target& t, int lun);
    static bool lunNumberTaken(const Target& t, int lun);
    static bool reaches(const Target& t, const std::string& initiator);
    static std::string describe(const Target& t);
    // " (tid 3)", for the log.
    static std::string at(const Target& t);
    ManagedWords managedWords(const Target& t) const;
    bool complete(const Target& t) const { return t.shown != nullptr; }
    bool makeTarget(Target& t);
    static void requireBackingFits(const std::string& path);
    void requireNoWiderAccess(const Target& t, const TargetRecord& planned,
                              const std::string& doing, const std::string& leaving) const;
    void makeLun(Target& t, const LunRecord& lun, Undo& undo);
    bool grantInEffect(const Target& t, const LunRecord& l, const std::string& initiator,
                       const config::ChapCredentials& chap) const;
    // tgt binds accounts per target: every grant of one initiator there
    // carries the same CHAP flag.
    static void planGrant(TargetRecord& planned, const std::string& initiator,
                          const config::ChapCredentials& chap);
    void grant(Target& t, const LunRecord& l, const std::string& initiator,
               const config::ChapCredentials& chap);
    void granted(Target& t, const std::string& initiator, bool wasChap,
                 const config::ChapCredentials& chap);
    void revoked(Target& t, const std::string& initiator, bool wasChap);
    void move(Target& t, const LunRecord& moved, const std::string& source,
              const std::string& destination, const config::ChapCredentials& chap,
              const std::string& leaving);
    void moveUndone(Target& t, int lun);
    // Listed from the records alone: no tgtadm run.
    static bool servesListed(const TargetRecord&) { return true; }
    // Lists tgt once more for logins under way at a revocation.
    void endRequests();

    void proving(const std::function<void()>& request);
    // Throws Contradicted for a view from a mark, dropping the mark.
    void contradicted(const Target& t, const std::string& answer);
    // Whether this call's latest listing (or its own creation of the target)
    // shows the target on that tid, holding nothing the record lacks: only
    // then does a mark stand in for a listing.
    bool provenInThisCall(const std::string& name, int tid, const TargetRecord& record) const;
    // Keeps this call's latest listing in line with what the call removed.
    void forgetShown(const std::string& name, int tid, int lun = -1);
    // The lock, with the request's targets marked as under way
    // (RecordStore::setUnfinished) until it ends without an exception.
    class Underway {
    public:
        Underway(TgtBackend& backend, RecordStore::Lock lock);
        ~Underway();
        Underway(Underway&&) = delete;
        Underway(const Underway&) = delete;
        Underway& operator=(const Underway&) = delete;
        Underway& operator=(Underway&&) = delete;

    private:
        TgtBackend* backend_;
        RecordStore::Lock lock_;
        int exceptions_;
    };
    Underway begin(const std::vector<std::string>& targets);
    // Whether a request before this one may have left the target half-done.
    bool leftUnfinished(const std::string& name) const;
    // The other targets earlier requests left unfinished, settled from `all`.
    void settleUnfinished(const std::vector<ShownTarget>& all, const std::string& except);
    // tgt's listing, without the address entry that admits nobody.
    std::vector<ShownTarget> listTargets();
    // The record, settled (see settle), and tgt's view of the target: from
    // the record when its marked tid still carries our mark, this call's
    // listing proved that tid (provenInThisCall) and nothing was left
    // unfinished (quickLook), else from a full listing.
    // Requests that only add leave `sessions` off: a quick look then skips
    // tgt's session listing, which only taking access away needs.
    Target lookUp(const std::string& name, Need need = Need::Access);
    bool quickLook(Target& t, Need need);
    // Marks the tid tgt just showed for the target (RecordStore::Mark).
    void mark(const std::string& name, int tid);
    void relist(Target& t);
    // tgt's view of a target we keep records of; throws unless both exist.
    const ShownTarget& managed(const Target& t) const;
    // The steps of settling (core/EngineSettle.h), in Converge.cpp: the data
    // LUNs tgt serves there that no record of ours holds (t.foreign); the
    // target deleted whole; our grants and LUNs taken out of a target that
    // stays for what is not ours; the rest brought to the settled record
    // (access nobody holds a grant for ended, LUNs that go deleted, lost ones
    // made again, missing ACL entries bound); the CHAP accounts no grant
    // needs any more released.
    bool findForeign(Target& t, const TargetRecord& before);
    // A view from a mark stands only once this call's listing proved it
    // (quickLook).
    static bool lookedAtInThisCall(const Target&) { return true; }
    void removeWhole(Target& t);
    void leaveOurs(Target& t, const TargetRecord& before, const std::set<std::string>& withdrawn);
    void converge(Target& t, const TargetRecord& before, TargetRecord& settled,
                  const std::set<std::string>& withdrawn);
    void released(Target& t, const TargetRecord& before);
    static void dropObjects(const TargetRecord&, const TargetRecord&) {}
    static bool holdsForeign(const Target& t) { return !t.foreign.empty(); }
    static std::string foreignWords(const Target& t) { return core::DescribeLuns(t.foreign); }
    static std::string foreignRemedy(const Target&) { return "remove them with tgtadm"; }
    static std::string removalHint(const Target&) {
        return "delete the target with tgtadm once those LUNs are no longer needed";
    }
    // Makes again, with number and serial, the LUNs of our target tgt lacks
    // while the record grants them (core LostLuns), and gives its serial to
    // one of ours tgt serves with its default serial; their names are bound
    // again by settle.
    void makeLostLunsAgain(Target& t, const TargetRecord& settled);
    // Unbinds these initiators and ends their sessions. A login that passed
    // the ACL check just before the unbind may still complete: what it makes
    // is ended by finishRevocations, before this backend is gone.
    void endAccess(Target& t, const std::set<std::string>& initiators);
    // Unbinds these initiators and ends their sessions as `shown` lists them;
    // whether there was anything to do.
    // `t`: the request's view, for a contradiction; nullptr after a listing.
    bool revokeOnce(const ShownTarget& shown, const std::string& name,
                    const std::set<std::string>& initiators, const Target* t = nullptr);
    // Lists tgt once a login under way at the last revocation has had time
    // to finish, and ends what such logins made, until a listing shows none.
    void finishRevocations();
    void deleteLunFromTgt(int tid, int lun);
    // Offline, LUNs from the highest down, then the target.
    void deleteTargetFromTgt(const ShownTarget& shown);
    // Creates the target on a free tid, trying again when another process
    // took that tid first. nullopt: tgt already has a target of that name
    // (`all` then holds tgt's latest view). `listed`: whether `all` is a
    // fresh listing already, else the first try goes by the tid hint.
    std::optional<int> createTarget(const std::string& name, std::vector<ShownTarget>& all,
                                    bool listed);
    // Serves the LUN with its device id (DeviceId).
    void setDeviceId(int tid, const LunRecord& lun);
    void chooseTransport();
    std::vector<ShownTarget> launchTgtd();
    // Restores the recorded targets tgt lacks and settles the others.
    std::string restoreMissing(std::vector<ShownTarget>& all);
    // Whether the service start may go by the marks instead of listing tgt
    // whole (QuickStart.cpp), and the tgtd that a full listing is noted for.
    bool quickStart();
    std::optional<RecordStore::FullListing> tgtdNow() const;

    // CHAP (TgtChap.cpp). chap.ini, read at the first request of this
    // connection that needs it and kept; a file that cannot be read throws
    // its message, and is read again by the next request.
    const config::ChapSecrets& chapSecrets();
    config::ChapCredentials chapFor(const std::string& initiator);
    // The same, its failure told as that of `doing` (GrantRequests.cpp).
    config::ChapCredentials chapOf(const std::string& initiator, const std::string& doing);
    // Refuses a grant to `initiator` with `chap` that tgt cannot carry next
    // to the other grants of `planned` (one without CHAP beside one with,
    // two different target accounts), saying which and what to change.
    // `leaving`: an initiator whose access ends with this change.
    void requireChapFits(const Target& t, const TargetRecord& planned, const std::string& initiator,
                         const config::ChapCredentials& chap, const std::string& leaving,
                         const std::string& doing);
    // Makes the accounts of `chap` in tgtd (once per connection) and binds
    // them to the target: to be called before the initiator's name is bound.
    void bindChap(int tid, const std::string& target, const config::ChapCredentials& chap);
    void makeAccount(const config::ChapAccount& account, const std::string& origin);
    // After the CHAP grants of `gone` left the target (`t.record`: what
    // stays, none when the target went): unbinds the accounts no remaining
    // CHAP grant needs, and deletes from tgtd those no target binds any
    // more. Never throws: the revocation is done by then; trouble is logged.
    void releaseChap(const Target& t, const std::set<std::string>& gone);
    // Binds again the accounts of CHAP grants tgt shows without them (or
    // withdraws such a grant from `settled` when chap.ini has none now).
    void keepChapBound(const Target& t, TargetRecord& settled);
    // Unbinds the incoming accounts in `slots` (tgt's order) that are not
    // `needed`, adding them to `unbound`.
    void unbindIncoming(int tid, const std::string& where, const std::vector<std::string>& slots,
                        const std::set<std::string>& needed, std::set<std::string>& unbound);
    std::optional<config::ChapSecrets> chap_;
    // Accounts (re)made this connection with chap.ini's secret.
    std::set<std::string> chapMade_;

    // Revocations whose late logins are still to be looked for.
    struct Revocation {
        std::string target;
        int tid = 0;
        std::set<std::string> initiators;
        std::chrono::steady_clock::time_point lastAction;
    };
    std::vector<Revocation> revocations_;
    // What earlier requests left unfinished ("*": anything), read as this
    // request began, less what it has settled since.
    std::vector<std::string> unfinished_;
    // What makes a mark good for this call (provenInThisCall): tgt's latest
    // full listing, less what this call removed since, and the targets this
    // call created (name, tid).
    std::optional<std::vector<ShownTarget>> lastListing_;
    std::map<std::string, int> createdHere_;
    // The service start of this connection ended well; until then no tid
    // hint is acted on before a listing.
    bool started_ = false;

    Tgtadm tgtadm_;
};

void RequireTargetName(const std::string& name);
void RequireInitiatorName(const std::string& name);

}  // namespace scsitarget
}  // namespace ksso

#include "scsitarget/core/EngineSettle.h"  // settle(), for every file of this driver
