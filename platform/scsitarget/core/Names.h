// Checks of the names a request hands us, before tgt sees any of them. Each
// answers an empty text for an acceptable name, else what is wrong with it.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

// The iSCSI limit; tgt itself enforces none, but initiators fail on longer names.
constexpr size_t kMaxTargetNameBytes = 223;

// Only a-z, 0-9, '.', ':' and '-': tgt silently cuts or drops anything else.
std::string TargetNameProblem(const std::string& name);

// Empty, a comma (tgt cuts the name there), '#' (our LUN listing's separator),
// white space or control bytes (tgt's session listing could not be read back).
std::string InitiatorNameProblem(const std::string& name);

// The UUID names a file directly inside the developer-snapshot directory.
std::string DevSnapUuidProblem(const std::string& uuid);

}  // namespace scsitarget
}  // namespace ksso
