// What a backend may change in a target of the service, whatever the
// service is: the rules take what a look at the service showed and what our
// records hold, as plain values, and say what is ours, what is not, and how
// what is ours may be taken away. A driver observes and makes single changes;
// these rules decide which.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ksso {
namespace scsitarget {
namespace core {

// A data LUN as the service shows it.
struct ObservedLun {
    int number = 0;
    std::string backing;
    std::string serial;
    // false: the service shows the serial it gives a LUN by default, so none
    // was set (a request or a restore stopped between making the LUN and
    // giving it its serial); such a LUN is judged by number and backing.
    bool serialGiven = true;
};

// A LUN as our record holds it. A LUN still being made may not carry its
// serial yet (serialKnown false).
struct RecordedLun {
    int number = 0;
    std::string backing;
    std::string serial;
    bool serialKnown = true;
};

// Whether two backing paths name the same file.
using SamePathFn = std::function<bool(const std::string&, const std::string&)>;

// The observed LUNs that are not ours: none of our records holds that
// number with that backing and serial (any serial, while one of them has
// none yet). The service's order is kept.
std::vector<ObservedLun> ForeignLuns(const std::vector<ObservedLun>& observed,
                                     const std::vector<RecordedLun>& recorded,
                                     const SamePathFn& samePath);
// The observed LUNs that are ours (the rest).
std::vector<int> OwnLunNumbers(const std::vector<ObservedLun>& observed,
                               const std::vector<RecordedLun>& recorded,
                               const SamePathFn& samePath);

// "LUN 2 (serial 'S', backed by 'P')" and so on, for a warning.
std::string DescribeLuns(const std::vector<ObservedLun>& luns);

// How a target whose record says it goes is taken out of the service.
enum class Removal {
    // Looked at only through a mark in this call: a look must show it first.
    LookFirst,
    // A look of this call shows nothing but what our records hold.
    WholeTarget,
    // It holds what is not ours: our LUNs and grants go one by one, the
    // target stays with what is not ours.
    OneByOne,
};
Removal HowToRemove(bool lookedAtInThisCall, bool holdsForeign);
Removal HowToRemove(bool lookedAtInThisCall, const std::vector<ObservedLun>& foreign);

// Whether this call may undo an object while rolling back: only what it
// created itself ("already exists" is someone else's).
inline bool RollbackMayDelete(bool createdByThisCall) {
    return createdByThisCall;
}

}  // namespace core
}  // namespace scsitarget
}  // namespace ksso
