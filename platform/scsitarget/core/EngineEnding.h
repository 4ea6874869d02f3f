// The connection's state, the listing, and ending the connection's requests.
#pragma once

#include <exception>
#include <optional>

#include "scsitarget/core/Engine.h"
#include "scsitarget/core/GrantRecord.h"
#include "scsitarget/core/LunListing.h"

namespace ksso {
namespace scsitarget {

// With a null log the engine makes its own. That reads settings_, not the parameter, which has
// been moved from by then, and so relies on settings_ being declared before log_ and store_.
template <class Driver>
Engine<Driver>::Engine(Settings settings, std::shared_ptr<const os::PlatformLog> log,
                       const char* tag, const std::string& storeKind)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : std::make_shared<const os::PlatformLog>(settings_.log, tag)),
      store_(settings_.stateDir, storeKind) {}

// Record and memory must agree. A grant withdrawn by another process meanwhile is no longer
// pending in the record and fails the first test; one made by another connection is missing from
// held_ and fails the second.
template <class Driver>
bool Engine<Driver>::heldByUs(const std::string& target, const LunRecord& l,
                              const std::string& initiator) const {
    if (std::find(l.pendingGrants.begin(), l.pendingGrants.end(), initiator) ==
        l.pendingGrants.end())
        return false;
    auto t = held_.find(target);
    if (t == held_.end())
        return false;
    auto n = t->second.find(l.serial);
    return n != t->second.end() && n->second.count(initiator) != 0;
}

template <class Driver>
TargetRecord Engine<Driver>::listed(const TargetRecord& record) const {
    return ListedRecord(
        record, [&](const std::string& token) { return alive(token); },
        [&](const LunRecord& l, const std::string& p) { return heldByUs(record.name, l, p); });
}

template <class Driver>
std::vector<std::string> Engine<Driver>::listLuns(const std::string& command,
                                                  const std::string& args) {
    const std::string target = ListingTarget(command, args);
    driver().requireTargetName(target);
    // No lock: a read that meets a rewrite under way fails the record's
    // checksum and takes the durable record, so the answer is one whole
    // version; and what the next request settles is left out already, so
    // that a caller acting on this answer finds the target as listed.
    std::optional<TargetRecord> record = store_.load(target);
    // A target without a record gives an empty list, not a failure, and the service is not asked.
    if (!record)
        return {};
    TargetRecord shown = listed(*record);
    if (driver().servesListed(shown))
        return ListingLines(shown);
    // A grant listed must be one the service serves: what was removed by
    // hand is made again first, or the listing fails.
    std::vector<std::string> lines;
    // The slow path, under the state lock. lookUp settles the target, which may change the record,
    // so the listing is built afresh from what it returns and tested a second time before it is
    // believed.
    driver().carryOut(target, [&] {
        typename Driver::Target t = driver().lookUp(target, Need::Access);
        if (!t.record)
            return;
        shown = listed(*t.record);
        if (!driver().servesListed(shown))
            throw Failure(kNotFound,
                          std::string(Driver::kService) +
                              " does not serve every grant recorded for " + Shown(target) +
                              (driver().inService(t)
                                   ? std::string(" and they could not be made again (the platform "
                                                 "log says why)")
                                   : std::string(" (it does not have the target; the service "
                                                 "start restores it)")) +
                              "; nothing is listed");
        // Assigned rather than appended, so carrying the request out again after a contradicted
        // look cannot list a line twice.
        lines = ListingLines(shown);
    });
    return lines;
}

template <class Driver>
void Engine<Driver>::confirmGrants() {
    // A connection that mapped nothing need not wait for the lock.
    if (held_.empty())
        return;
    RecordStore::Lock held = store_.lock(kLockWait);
    std::string failed;
    for (const auto& [target, luns] : held_) {
        // Each target has its own try, so a record that cannot be read or saved does not keep the
        // grants of the other targets from becoming final.
        try {
            std::optional<TargetRecord> r = store_.load(target);
            if (!r)
                continue;
            TargetRecord record = *r;
            for (const auto& [serial, initiators] : luns) {
                auto l = std::find_if(record.luns.begin(), record.luns.end(),
                                      [&](const LunRecord& r) { return r.serial == serial; });
                // The LUN was deleted since the map, and its grants went with it.
                if (l == record.luns.end())
                    continue;
                for (const std::string& i : initiators) {
                    // The record decides, not held_: a name no longer pending was withdrawn or is
                    // final already, and adding it here could bring back access that has been
                    // taken away.
                    if (std::find(l->pendingGrants.begin(), l->pendingGrants.end(), i) ==
                        l->pendingGrants.end())
                        continue;
                    EraseName(l->pendingGrants, i);
                    if (!l->grantedTo(i))
                        l->grants.push_back(i);
                }
                // In use from now on: neither the LUN nor the target needs
                // this client's claim any more.
                if (l->pendingGrants.empty() && !l->grants.empty()) {
                    // Not reached while another connection's grant is pending on this LUN. With
                    // grants {a} and pending {b}, holder and state stay as they are.
                    l->holder.clear();
                    l->state = LunState::Live;
                }
            }
            // Drops this client's claim and those of dead clients, even if none of the LUNs above
            // was found; claims of other living clients stay.
            record.holders.erase(std::remove_if(record.holders.begin(), record.holders.end(),
                                                [&](const std::string& h) {
                                                    return h == store_.holder() || !alive(h);
                                                }),
                                 record.holders.end());
            // Comparing the written forms avoids saving a record that came out unchanged.
            if (FormatRecord(record) != FormatRecord(*r))
                store_.save(record);
        } catch (const Failure& f) {
            failed += (failed.empty() ? "" : "; ") + std::string(f.what());
        }
    }
    // Cleared after failures too, so a later finish, such as the one in endConnection, does not
    // try these grants again.
    held_.clear();
    if (!failed.empty())
        throw Failure(kNotDurable, "the grants of this connection could not be made final: " +
                                       failed + "; they are withdrawn once this process has ended");
}

// Runs three steps in order, and a Failure in one does not stop the next: grants made final, the
// driver's ending, then the commit, last so that it covers what the first two wrote. One failure
// is thrown at the end, a failed commit before unconfirmed grants and those before the driver's
// ending, with the others added to its text.
template <class Driver>
void Engine<Driver>::finish() {
    std::optional<Failure> unconfirmed;
    try {
        confirmGrants();
    } catch (const Failure& f) {
        unconfirmed = f;
    }
    std::optional<Failure> ending;
    try {
        driver().endRequests();
    } catch (const Failure& f) {
        ending = f;
    }
    const std::string also = (unconfirmed ? std::string("; also: ") + unconfirmed->what() : "") +
                             (ending ? std::string("; also: ") + ending->what() : "");
    try {
        // Problems the commit returns are logged as warnings and do not fail the request; a
        // Failure it throws does.
        for (const std::string& problem : store_.commit(kLockWait))
            log_->warning(problem);
    } catch (const Failure& f) {
        // Told first: a grant whose record is not durable may not survive,
        // which fails a map.
        throw Failure(kNotDurable,
                      std::string(f.what()) +
                          "; what this connection's requests wrote is not durable yet (a machine "
                          "crash may undo it), and the next request tries again" +
                          also);
    }
    // If the grants failed with A and the ending with B, the caller gets A's code and the text "A;
    // also: B".
    if (unconfirmed)
        throw Failure(unconfirmed->code(),
                      unconfirmed->what() +
                          (ending ? std::string("; also: ") + ending->what() : std::string()));
    if (ending)
        throw *ending;
}

template <class Driver>
void Engine<Driver>::endConnection() {
    try {
        if (!held_.empty()) {
            log_->warning(
                "the connection ended without ending its requests: the grants its maps made are "
                "not final, and the next request withdraws them");
            // Must come before finish: confirmGrants then finds nothing to do and the grants stay
            // pending. Were held_ kept, finish would make them final although the client never
            // ended its requests.
            held_.clear();
        }
        finish();
    } catch (const std::exception& e) {
        log_->error(std::string("ending the requests of this connection failed: ") + e.what());
    } catch (...) {
        // Called from a destructor, where an escaping exception would end the process, so
        // exceptions of other types are caught as well.
        log_->error("ending the requests of this connection failed");
    }
}

}  // namespace scsitarget
}  // namespace ksso
