// What every service checks of a request for a new LUN before anything is
// looked up, and how the LUN's number and serial are chosen.
#pragma once

#include <functional>
#include <string>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// The path of the data a LUN request names: a known backing-store type, a
// property string that names the request's target, and a path fit to export
// (a developer snapshot's under `devSnapDir`). Throws Failure ("nothing was
// changed") naming what is wrong.
std::string RequestedBacking(const std::string& target, int bstorType, const std::string& text,
                             const std::string& devSnapDir);

// The lowest LUN number from 1 to 255 that neither the service (`taken`) nor
// the record uses: LUN 0 is tgt's controller, initiators see other numbers
// above 255, and the numbers mean the same on every service. Throws kBusy when
// none is left.
int FreeLunNumber(const TargetRecord& record, const std::function<bool(int)>& taken);
// A new LUN added to `planned`, pending and this client's (`holder`) until its
// request has made it: the lowest free number, a new serial, and the data
// `path` names now (the access rule and a later restore go by this data, not
// by whatever the path names by then).
LunRecord PlanNewLun(TargetRecord& planned, const std::string& path, const std::string& holder,
                     const std::function<bool(int)>& taken);
// Whether FreeLunNumber could have chosen `lun`: any other is never ours.
bool OurLunNumber(int lun);

// Throws kWouldWidenAccess when the path names other data now than
// `identity`, the data the new LUN was made for.
void RequireSameData(const std::string& path, const std::string& identity);

// After failure `f` while a new LUN was being made: `undo` takes what this
// call made of it out of the service, then the record lets the LUN go. Throws
// `f`'s code, saying whether the LUN went or stays, granted to nobody, for
// the next request to remove.
[[noreturn]] void RollBackNewLun(RecordStore& store, TargetRecord& planned, int lun,
                                 const Failure& f, const std::function<void()>& undo);

// 36 characters, tgt's limit, and unique where the services' defaults repeat.
std::string NewSerial();

}  // namespace scsitarget
}  // namespace ksso
