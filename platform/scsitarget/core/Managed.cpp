/*
 * Refuses three of the four combinations of recorded and in service, and returns silently only
 * when both hold.
 */
#include "scsitarget/core/Managed.h"

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

void RequireManaged(const std::string& name, bool recorded, bool inService,
                    const ManagedWords& words) {
    if (!recorded && !inService)
        throw Failure(kNotFound, "the target " + Shown(name) + " does not exist");
    // The service does have the target here, as the case of neither was refused above.
    if (!recorded)
        throw Failure(kNotManaged,
                      words.unrecorded + " that this backend keeps no record of; it is left alone");
    if (!inService)
        throw Failure(kNotFound, "the target " + Shown(name) + " is recorded but " + words.missing);
}

}  // namespace scsitarget
}  // namespace ksso
