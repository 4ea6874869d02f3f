// A request acts only on a target that our records hold and the service
// has; anything else is refused with nothing changed.
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

// How the service words the two cases: `unrecorded` as "tgt has a target 'X'
// (tid 3)", `missing` as "tgt does not have it (was tgtd restarted? ...)".
struct ManagedWords {
    std::string unrecorded;
    std::string missing;
};

// Throws kNotFound for a target neither recorded nor in the service, or
// recorded but missing there; kNotManaged for one the service has and our
// records do not.
void RequireManaged(const std::string& name, bool recorded, bool inService,
                    const ManagedWords& words);

}  // namespace scsitarget
}  // namespace ksso
