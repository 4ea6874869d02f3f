// A snapshot record that answers only what the snapshot-device namer asks
// (the flag, the number and the id) and records nothing, so that a name's
// figure is the namer's own and memory stays flat over millions of calls.
#pragma once

#include <string>

#include "SnapInfo.h"

namespace bench {

class NameSnap : public KSSO::SnapInfo {
public:
    NameSnap(bool multiTarget, int subNumber, long long snapId)
        : multiTarget_(multiTarget), subNumber_(subNumber), snapId_(snapId) {}
    NameSnap(const NameSnap&) = delete;
    NameSnap& operator=(const NameSnap&) = delete;
    ~NameSnap() = default;

    bool testSnapFlag(int mask) override {
        return mask == KSSO::SNAP_FLAG_MULTI_TARGET && multiTarget_;
    }
    int getSnapSubNumber() override { return subNumber_; }
    long long getSnapId() override { return snapId_; }

    // Never asked by the namer.
    int getSnapUUID(char*, short*) override { return 1; }
    int getSnapStatus() override { return 0; }
    int setSnapStatus(int) override { return 0; }
    int getMappedSnapDevice(char*, short*) override { return 1; }
    int setMappedSnapDevice(const char*) override { return 0; }
    int getMetadata(int, char*, short*) override { return 1; }
    int logText(int, const char*) override { return 0; }
    int logMessage(int, const char*, const char*, ...) override
        __attribute__((format(printf, 4, 5))) {
        return 0;
    }
    short getSnapEngineId() override { return 0; }
    int setMetadata(int, const char*) override { return 0; }
    int getValue(int, int*) override { return 1; }
    int getSnapDeviceNumber() override { return 0; }
    bool getSnapDeviceDetails(std::string&) override { return false; }
    int getClientInitiatorIQN(char*, int*) override { return 1; }
    int getValue64(int, long long*) override { return 1; }

private:
    bool multiTarget_;
    int subNumber_;
    long long snapId_;
};

}  // namespace bench
