// One ordered record of every call the fakes saw, across all of them, so that
// a test can assert the order of steps between the host, the service and the
// initiator.
#pragma once

#include <string>
#include <vector>

namespace fakes {

std::vector<std::string>& Journal();
void Record(const std::string& entry);

}  // namespace fakes
