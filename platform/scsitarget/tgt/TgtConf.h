// Our exports in tgt's own configuration format, one file per target, so that
// tgt's service brings them back when it starts (tgt-admin -e) and its reload
// (tgt-admin --update ALL) keeps them instead of deleting every target its
// configuration does not name. A file holds only what successful requests set
// up: live LUNs and the grants in effect.
#pragma once

#include <string>

#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

// tgt-admin admits every address to a target whose block names none
// (initiator-address), and a login passes when either the address or the
// name is admitted: each block names this address, which no initiator has,
// so that only the names are let in.
constexpr const char* kNoAddress = "0.0.0.0/32";

// The device id a LUN is served with: the tag of its only initiator, so that
// a mount host can tell its LUN in a shared target, else its serial.
std::string DeviceId(const LunRecord& lun);

// The target's block for tgt-admin.
std::string FormatTgtConf(const TargetRecord& record);

// The same record, cut down to what both `a` and `b` would let tgt's service
// bring back: written first when a change both adds and removes, so that no
// moment's file grants what neither the old nor the new record does.
TargetRecord ConfCommon(const TargetRecord& a, const TargetRecord& b);
// Whether `b`'s file brings back nothing that `a`'s does not.
bool ConfWithin(const TargetRecord& b, const TargetRecord& a);

// tgt-admin hands values to a shell: empty when a backing path or an
// initiator name is made of characters that are safe there, else why not.
std::string ConfValueProblem(const std::string& what, const std::string& value);

}  // namespace scsitarget
}  // namespace ksso
