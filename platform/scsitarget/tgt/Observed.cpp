/*
 * Turns tgt's listing and a target's record into the plain LUN lists that the ownership rules
 * compare, with SamePath deciding whether two backing paths match.
 */
#include "scsitarget/tgt/Observed.h"

#include "scsitarget/core/BackingStore.h"

namespace ksso {
namespace scsitarget {

std::string TgtDefaultSerial(int tid, int lun) {
    // Tid 1 and LUN 2 give "beaf12"; with no separator, the text is fit for comparing but not for
    // reading the numbers back.
    return "beaf" + std::to_string(tid) + std::to_string(lun);
}

std::vector<core::ObservedLun> ObservedLuns(const ShownTarget& shown) {
    std::vector<core::ObservedLun> luns;
    for (const ShownLun* l : shown.dataLuns())
        luns.push_back(
            {l->number, l->path, l->serial, l->serial != TgtDefaultSerial(shown.tid, l->number)});
    return luns;
}

std::vector<core::RecordedLun> RecordedLuns(const TargetRecord& record) {
    std::vector<core::RecordedLun> luns;
    // The last field is false while a LUN is still Pending.
    for (const LunRecord& l : record.luns)
        luns.push_back({l.number, l.path, l.serial, l.state != LunState::Pending});
    return luns;
}

std::vector<core::ObservedLun> ForeignIn(const ShownTarget& shown, const TargetRecord& record) {
    return core::ForeignLuns(ObservedLuns(shown), RecordedLuns(record), SamePath);
}

std::vector<int> OwnIn(const ShownTarget& shown, const TargetRecord& record) {
    return core::OwnLunNumbers(ObservedLuns(shown), RecordedLuns(record), SamePath);
}

}  // namespace scsitarget
}  // namespace ksso
