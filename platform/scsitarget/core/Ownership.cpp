/*
 * Sorts the LUNs a service shows into ours and foreign by comparing them with the recorded ones,
 * and derives from that how a target may be removed. Both lists come from the same test, so each
 * observed LUN lands in exactly one of them as long as the inputs and the path comparison stay the
 * same.
 */
#include "scsitarget/core/Ownership.h"

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace core {
namespace {

bool Ours(const ObservedLun& o, const std::vector<RecordedLun>& recorded,
          const SamePathFn& samePath) {
    // The first record with the number decides, and later ones are not tried. A serial counts only
    // when both sides have one: recorded 'A' against a shown default still matches on the same
    // backing, 'A' against a set 'B' does not.
    for (const RecordedLun& r : recorded)
        if (r.number == o.number)
            return samePath(r.backing, o.backing) &&
                   (!r.serialKnown || !o.serialGiven || r.serial == o.serial);
    return false;
}

}  // namespace

std::vector<ObservedLun> ForeignLuns(const std::vector<ObservedLun>& observed,
                                     const std::vector<RecordedLun>& recorded,
                                     const SamePathFn& samePath) {
    std::vector<ObservedLun> foreign;
    for (const ObservedLun& o : observed)
        if (!Ours(o, recorded, samePath))
            foreign.push_back(o);
    return foreign;
}

std::vector<int> OwnLunNumbers(const std::vector<ObservedLun>& observed,
                               const std::vector<RecordedLun>& recorded,
                               const SamePathFn& samePath) {
    std::vector<int> own;
    for (const ObservedLun& o : observed)
        if (Ours(o, recorded, samePath))
            own.push_back(o.number);
    return own;
}

std::string DescribeLuns(const std::vector<ObservedLun>& luns) {
    std::string s;
    for (const ObservedLun& l : luns)
        s += (s.empty() ? "" : ", ") + ("LUN " + std::to_string(l.number) + " (serial " +
                                        Shown(l.serial) + ", backed by " + Shown(l.backing) + ")");
    return s;
}

Removal HowToRemove(bool lookedAtInThisCall, bool holdsForeign) {
    // Tested first, because `holdsForeign` means nothing until this call has looked.
    if (!lookedAtInThisCall)
        return Removal::LookFirst;
    return holdsForeign ? Removal::OneByOne : Removal::WholeTarget;
}

Removal HowToRemove(bool lookedAtInThisCall, const std::vector<ObservedLun>& foreign) {
    return HowToRemove(lookedAtInThisCall, !foreign.empty());
}

}  // namespace core
}  // namespace scsitarget
}  // namespace ksso
