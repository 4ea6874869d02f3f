/*
 * Adds one under the lock; a key not yet in the map starts at zero.
 */
#include "initiator/AttemptCounter.h"

namespace ksso {
namespace initiator {

unsigned long AttemptCounter::next(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ++counts_[key];
}

}  // namespace initiator
}  // namespace ksso
