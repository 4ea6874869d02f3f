// What ksso-host list learns from a target service, in the same plain terms
// for tgt and for the kernel's target, and what the comparison asks of the
// service beyond those facts: the words of its verdicts, and checks only it
// has.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ExportView.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace harness {

struct ObservedLun {
    int number = 0;
    std::string serial;   // as the service shows it; empty where it shows none
    std::string backing;  // the backing path, or the storage object it links to
    bool linked = true;   // false: a LUN that links to nothing yet (half made)
    // Linked to what the record's LUN of this number did not make, or to
    // anything without such a LUN: another tool's, never touched.
    bool foreign = false;
};

struct ObservedSession {
    std::string initiator;
    long long id = -1;  // where the service numbers its sessions
};

struct ObservedTarget {
    std::string name;
    std::optional<int> tid;         // where the service numbers its targets
    std::vector<ObservedLun> luns;  // data LUNs, in the service's order
    // Whom the target admits: access-list entries, or initiators with an ACL.
    std::vector<std::string> admitted;
    // With masking per LUN: per initiator, mapped LUN -> the target's LUN it
    // links to (-1: none).
    std::map<std::string, std::map<int, int>> mapped;
    std::vector<ObservedSession> sessions;
    std::vector<std::string> foreignGroups;  // portal groups the plug-in never makes

    const ObservedLun* lun(int number) const;
};

struct ObservedExports {
    std::string backend;  // "tgt" or "lio"
    // Those neither recorded nor named as the plug-in names its targets are
    // only counted.
    std::vector<ObservedTarget> targets;
    size_t otherTargets = 0;  // the ones its reader counted without reading them
};

// An admitted initiator reaches every LUN of the target: what tgt's
// access list is.
class WholeTargetAccess {
public:
    virtual ~WholeTargetAccess() = default;
    virtual std::string unjustifiedEntry(const ObservedTarget& t,
                                         const std::string& entry) const = 0;
    virtual std::string missingEntry(const ObservedTarget& t,
                                     const std::string& initiator) const = 0;
    virtual std::string unjustifiedSession(const ObservedTarget& t,
                                           const ObservedSession& s) const = 0;
};

// An initiator reaches only the LUNs mapped into its ACL: the kernel's target.
class PerLunAccess {
public:
    virtual ~PerLunAccess() = default;
    virtual std::string emptyAcl(const ObservedTarget& t, const std::string& initiator) const = 0;
    virtual std::string unjustifiedMapping(const ObservedTarget& t, const std::string& initiator,
                                           int mapped) const = 0;
    virtual std::string missingMapping(const ObservedTarget& t, int lun,
                                       const std::string& initiator) const = 0;
};

// The sentences a service's verdicts are said in (a target named in its own
// terms, its commands and paths), how it masks, and the checks only it has.
class TargetService {
public:
    virtual ~TargetService() = default;

    virtual std::string service() const = 0;                        // "tgt"
    virtual std::string ref(const ObservedTarget& t) const = 0;     // "'NAME' (tid 4)"
    virtual std::string target(const ObservedTarget& t) const = 0;  // "tgt's target 'NAME' (tid 4)"
    virtual std::string lun(const ObservedLun& l) const = 0;        // "LUN 1 (serial ...)"

    virtual std::string unusableRecord(const std::string& problem) const = 0;
    virtual std::string unrecorded(const ObservedTarget& t) const = 0;
    virtual std::string missingTarget(const std::string& name, size_t luns) const = 0;
    virtual std::string foreignLun(const ObservedTarget& t, const ObservedLun& l,
                                   const scsitarget::LunRecord* recorded,
                                   const std::string& recordFile) const = 0;
    virtual std::string foreignGroup(const ObservedTarget& t, const std::string& group) const;
    virtual std::string missingLun(const ObservedTarget& t,
                                   const scsitarget::LunRecord& l) const = 0;

    // Exactly one of the two is not null.
    virtual const WholeTargetAccess* wholeTarget() const { return nullptr; }
    virtual const PerLunAccess* perLun() const { return nullptr; }

    // Checks of the service's own on a recorded target that stays, after the
    // shared ones.
    virtual void moreChecks(const scsitarget::TargetRecord& record,
                            std::vector<Inconsistency>& found) const;
};

// The records against what the service shows: the rows `list` prints and
// every inconsistency, each in the service's words.
ExportView CompareWithRecords(const RecordedExports& recorded, const ObservedExports& observed,
                              const TargetService& service);

}  // namespace harness
}  // namespace ksso
