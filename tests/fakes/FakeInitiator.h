// The scripted iSCSI initiator library behind GetInstance.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fakes {

struct InitiatorCall {
    std::string op;  // "AddTargetPortal", "LoginTarget", "LogoffTarget", "GetPhysicalDevice",
                     // "DeleteiSCSIIQNFromiSCSIAdmDb", "ExpectLun" (second: "LUN|serial")
    std::string first, second;
    size_t len = 0;  // GetPhysicalDevice: the length on entry
};

struct FakeInitiator {
    bool available = true;  // GetInstance answers null when false
    int instancesCreated = 0;
    int instancesDestroyed = 0;
    std::vector<InitiatorCall> calls;
    // Answers per operation, from the front; an empty queue answers true.
    std::map<std::string, std::deque<bool>> answers;
    // The device GetPhysicalDevice writes, per IQN; absent IQN: defaultDevice.
    std::map<std::string, std::string> devices;
    std::string defaultDevice = "/dev/sdb";
    std::function<bool(const std::string& iqn, char* buf, size_t* len)> getPhysicalDeviceHook;

    // The first n answers of op are false.
    void failFirst(const std::string& op, int n);
    std::vector<std::string> ops() const;
};

FakeInitiator& Initiator();

}  // namespace fakes
