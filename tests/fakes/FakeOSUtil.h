// A scriptable, recording host OS-utility object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SnapInfo.h"

namespace fakes {

class FakeOSUtil : public KSSO::KSOSUtil {
public:
    FakeOSUtil() = default;
    FakeOSUtil(const FakeOSUtil&) = delete;
    FakeOSUtil& operator=(const FakeOSUtil&) = delete;
    virtual ~FakeOSUtil() = default;  // tests derive hostile hosts from it

    std::string localIQN = "iqn.2026-12.com.example:mount-host";
    bool localIQNAnswer = true;
    long long serviceNumber = 0x1234500000007LL;  // low 32 bits: 7
    int refreshAnswer = 0;
    std::function<bool(char* buf, short* len)> getLocalInitiatorIQNHook;

    struct Refresh {
        int reserved;
        std::vector<std::string> initiators;  // up to the null entry
        std::vector<std::string> devices;     // up to the null entry
        bool initiatorsTerminated;
        bool devicesTerminated;
    };
    std::vector<Refresh> refreshes;
    std::vector<int> localIQNCalls;  // first argument of each getLocalInitiatorIQN
    std::vector<int> localIQNLengths;
    int serviceNumberCalls = 0;

    int refreshISCSIInitiator(int reserved, const char** initiators, const char** devices) override;
    bool getLocalInitiatorIQN(int reserved, char* buf, short* len) override;
    long long getServiceNumber() override;
};

}  // namespace fakes
