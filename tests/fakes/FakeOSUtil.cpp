/*
 * Plays the host's OS utility for tests. Each call takes the shared lock, notes itself, and then
 * answers from fields the test has set. String lists are copied, so a test can inspect them after
 * the caller has released its arrays.
 */
#include "FakeOSUtil.h"

#include <cstring>

#include "Journal.h"

namespace fakes {

namespace {
// Reads a null-terminated list; a list that never ends is cut at a sane bound.
std::vector<std::string> ReadList(const char** list, bool& terminated) {
    // The flag tells a list that ended with a null entry from one that was cut at 100000 entries;
    // a null list also reports false.
    std::vector<std::string> out;
    terminated = false;
    if (list == nullptr)
        return out;
    for (size_t i = 0; i < 100000; ++i) {
        if (list[i] == nullptr) {
            terminated = true;
            break;
        }
        out.emplace_back(list[i]);
    }
    return out;
}
}  // namespace

int FakeOSUtil::refreshISCSIInitiator(int reserved, const char** initiators, const char** devices) {
    fakes::CallGuard guard;
    Refresh r{};
    r.reserved = reserved;
    r.initiators = ReadList(initiators, r.initiatorsTerminated);
    r.devices = ReadList(devices, r.devicesTerminated);
    std::string entry = "os.refreshISCSIInitiator(";
    for (auto& i : r.initiators)
        entry += i + ";";
    entry += "|";
    for (auto& d : r.devices)
        entry += d + ";";
    Record(entry + ")");
    refreshes.push_back(r);
    return refreshAnswer;
}

bool FakeOSUtil::getLocalInitiatorIQN(int reserved, char* buf, short* len) {
    fakes::CallGuard guard;
    localIQNCalls.push_back(reserved);
    localIQNLengths.push_back(*len);
    Record("os.getLocalInitiatorIQN");
    if (getLocalInitiatorIQNHook)
        return getLocalInitiatorIQNHook(buf, len);
    if (!localIQNAnswer)
        return false;
    // An IQN longer than *len is cut and still reported as success. The terminator goes after the
    // copied characters, so buf needs *len + 1 bytes.
    size_t n =
        localIQN.size() < static_cast<size_t>(*len) ? localIQN.size() : static_cast<size_t>(*len);
    std::memcpy(buf, localIQN.data(), n);
    buf[n] = '\0';
    *len = static_cast<short>(n);
    return true;
}

long long FakeOSUtil::getServiceNumber() {
    fakes::CallGuard guard;
    ++serviceNumberCalls;
    Record("os.getServiceNumber");
    return serviceNumber;
}

}  // namespace fakes
