// The requests of the service client, written once for every SCSI target
// service: which record is written before which change, who holds what, when
// a grant is final, what is refused and in which words. A service is a driver
// deriving from Engine<Driver> (tgt/TgtBackend, lio/LioBackend): it looks at a
// target and makes single changes; the engine decides.
//
// Crash consistency: an addition (target, LUN, grant) is written to the
// record, marked as this client's, before the service is changed; a removal
// is written to the record before the service is changed. A grant stays this
// client's until the connection's requests end (finish): killed before that,
// its map never answered, and the next request withdraws it. Before acting
// on a target, every request brings the service in line with what its record
// comes to once the work of dead clients is settled (settle), so a request
// killed at any point leaves no access behind that no successful request
// granted. What this backend did not make is never deleted or added to.
//
// What a driver provides (private, with Engine<Driver> as a friend); see
// tgt/TgtEngine.cpp and lio/LioEngine.cpp:
//   Target            its look at one target: name, record, what the service
//                     shows, and what there is not ours (foreign)
//   kService          how the log names the service ("tgt")
//   kMasksPerLun      whether a grant reaches its LUN alone; if not, every LUN
//                     of the target, and the engine has the driver check what
//                     a change would expose (requireNoWiderAccess)
//   carryOut          runs a request under the state lock
//   lookUp, lookUpIfRecorded, relook   the record, settled, and a look
//   inService, untouched, servesData, lunNumberTaken, reaches, grantInEffect,
//   servesListed      what a look shows
//   holdsForeign      whether the look found what is not ours
//   describe, at, managedWords, foreignWords, foreignRemedy, removalHint
//                     the same in words
//   requireTargetName, requireInitiatorName, requireBackingFits,
//   requireChapFits, chapOf   the service's own refusals
//   lookedAtInThisCall whether a look, not a cache alone, shows the target
//   makeTarget, makeLun, grant, move, removeWhole, leaveOurs, converge,
//   dropObjects       single changes, and settling's steps on the service
//   planGrant, granted, revoked, moveUndone, released, endRequests,
//   contradicted      what the service does around a change
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os/PlatformLog.h"
#include "scsitarget/ServiceBackend.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Managed.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/Settings.h"

namespace ksso {
namespace scsitarget {

// A look made from a cache (tgt's mark) that the service's answer has just
// contradicted: the request is carried out again from a full look.
class Contradicted : public Failure {
public:
    using Failure::Failure;
};

// The LUN number a new LUN was to take is someone else's (another tool took
// it since the look): the LUN is not made there, and nothing of it is undone.
class LunNumberTaken : public Failure {
public:
    using Failure::Failure;
};

// Long enough for another process to restore many exports.
constexpr std::chrono::milliseconds kLockWait{120000};

// What a request needs of the look: one that only adds skips the sessions,
// which only taking access away needs.
enum class Need { Access, Adding };

// What a driver made of a new LUN, undone in reverse by a rollback.
class Undo {
public:
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    bool empty() const { return steps_.empty(); }
    void run() const {
        for (auto s = steps_.rbegin(); s != steps_.rend(); ++s)
            (*s)();
    }

private:
    std::vector<std::function<void()>> steps_;
};

template <class Driver>
class Engine : public ServiceBackend {
public:
    const os::PlatformLog& log() const override { return *log_; }

    void addTarget(const std::string& name, const std::string& alias) override;
    // Deletes our LUNs and then the target, whole only when a look shows it
    // holds nothing else. While another host's grant still uses the target, it
    // is released for this client: it goes with the last grant.
    void deleteTarget(const std::string& name) override;
    void createLun(const std::string& target, int bstorType, const std::string& props,
                   std::string& serial, int& lun) override;
    void deleteLun(const std::string& target, int lun) override;
    void mapHost(int lun, const std::string& target, const std::string& initiator) override;
    void unmapHost(int lun, const std::string& target, const std::string& initiator) override;
    void remapHost(int lun, const std::string& target, const std::string& source,
                   const std::string& destination) override;
    std::vector<std::string> listLuns(const std::string& command, const std::string& args) override;
    // The grants of this connection's maps made final, the driver's own
    // ending (a sweep for late logins), and the records made durable.
    void finish() override;

protected:
    Engine(Settings settings, std::shared_ptr<const os::PlatformLog> log, const char* tag,
           const std::string& storeKind);
    // For the driver's destructor; logs, never throws. A connection ended
    // without finish leaves the grants of its maps pending, for the next
    // request to withdraw; what its requests wrote is made durable.
    void endConnection();

    bool alive(const std::string& token) const { return store_.alive(token); }
    // Whether this client's map of the connection holds that pending grant.
    bool heldByUs(const std::string& target, const LunRecord& l,
                  const std::string& initiator) const;
    // The record as a listing shows it: settled, with this connection's grants.
    TargetRecord listed(const TargetRecord& record) const;
    // Brings the service in line with the settled record and writes the
    // record back (or removes it with the target), in EngineSettle.h. A
    // target holding what is not ours is never deleted whole: only our LUNs
    // and grants go. `withdrawn`: initiators whose grant this request has
    // just taken away, so that the log tells their access ending from access
    // nobody granted.
    template <class Target>
    void settle(Target& t, const std::set<std::string>& withdrawn = {});

    Settings settings_;
    std::shared_ptr<const os::PlatformLog> log_;
    RecordStore store_;

private:
    Driver& driver() { return static_cast<Driver&>(*this); }
    const Driver& driver() const { return static_cast<const Driver&>(*this); }
    // Refuses `doing`, an addition to a target that holds what this backend
    // did not make: a LUN or grant there would reach it, or be reached by its
    // access.
    template <class Target>
    void requireOnlyOurs(const Target& t, const std::string& doing) const {
        if (!driver().inService(t) || !driver().holdsForeign(t))
            return;
        throw Failure(
            kNotManaged,
            doing + " was refused: " + driver().describe(t) + " holds " + driver().foreignWords(t) +
                ", which this backend did not make; a LUN or grant added there would "
                "reach it or be reached by its access, so nothing was changed; " +
                driver().foreignRemedy(t) + " and repeat, or remove the record " +
                Shown(store_.dir() + "/" + t.name + ".rec") + " if the target is no longer ours");
    }
    // Throws unless the record and the service's target both exist.
    template <class Target>
    void requireManaged(const Target& t) const {
        RequireManaged(t.name, t.record.has_value(), driver().inService(t),
                       driver().managedWords(t));
    }
    // Under a lock of its own: a grant final from here on is one whose map
    // will answer (the caller has recorded the LUN it got by then).
    void confirmGrants();

    // target -> LUN serial -> initiators this connection's maps granted,
    // pending until finish. By serial: a LUN deleted meanwhile and made anew
    // with its number is another LUN, whose pending grants are not ours.
    std::map<std::string, std::map<std::string, std::set<std::string>>> held_;
};

}  // namespace scsitarget
}  // namespace ksso
