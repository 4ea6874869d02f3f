#include "Journal.h"

namespace fakes {

std::vector<std::string>& Journal() {
    static std::vector<std::string> journal;
    return journal;
}

void Record(const std::string& entry) {
    Journal().push_back(entry);
}

}  // namespace fakes
