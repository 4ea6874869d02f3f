// Counts the tries of an operation per key (a target's name). The plug-in
// retries a device lookup with long waits between, and the attempt number
// ties each log line to its try.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace ksso {
namespace initiator {

class AttemptCounter {
public:
    // 1 on the first call for key, then 2, 3, ...; safe from several threads.
    unsigned long next(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, unsigned long> counts_;
};

}  // namespace initiator
}  // namespace ksso
