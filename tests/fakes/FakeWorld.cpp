#include "FakeWorld.h"

namespace fakes {

void ResetAll() {
    fakes::CallGuard guard;
    Service() = FakeService();
    Initiator() = FakeInitiator();
    Config() = FakeConfig();
    Sleeps().clear();
    SleepHook() = nullptr;
    Journal().clear();
}

Request::Request(int n) {
    for (int i = 0; i < n; ++i) {
        records.push_back(std::make_unique<FakeSnapInfo>("snap" + std::to_string(i)));
        ptrs.push_back(records.back().get());
    }
    // A nullptr after the last record, so an overrun shows up as a crash under ASan
    // instead of reading another record.
    ptrs.push_back(nullptr);
}

}  // namespace fakes
