// Fails one chosen call of a host record, the OS-utility object, the service
// or the initiator, counted by label and occurrence ("snap1.getMetadata(114)"
// the second time, "svc.CreateLun" the first time), and records every
// fallible call it was asked about, so a run without a failure lists the
// calls a sweep must fail in turn.
#pragma once

#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FakeOSUtil.h"
#include "FakeSnapInfo.h"

namespace stress {

struct CallSite {
    std::string label;
    int occurrence = 0;
    bool operator<(const CallSite& o) const {
        return std::tie(label, occurrence) < std::tie(o.label, o.occurrence);
    }
    bool operator==(const CallSite& o) const {
        return label == o.label && occurrence == o.occurrence;
    }
};

class FaultPlan {
public:
    // No call fails until fail() names one (or more).
    void reset();
    void fail(const CallSite& site);
    // Counts the call; true when it is the one to fail.
    bool hit(const std::string& label);
    const std::vector<CallSite>& seen() const { return seen_; }

    // Routes the fake service's and initiator's answers through this plan.
    // The initiator has no hook, so its chosen calls are scripted as false
    // answers of their operation at their occurrences (GetInstance: no
    // instance).
    void arm();

private:
    std::map<std::string, int> counts_;
    std::vector<CallSite> seen_;
    std::set<CallSite> targets_;
};

FaultPlan& Plan();

// The initiator calls of the last run, as call sites, from the fake's records.
std::vector<CallSite> InitiatorCallSites();

// A host record whose fallible calls go through Plan(). A failed reader
// answers as a host without the value would; a failed setter or logger still
// does its work and only answers an error, since its answer is never examined.
class FaultyHost : public fakes::FakeSnapInfo {
public:
    using FakeSnapInfo::FakeSnapInfo;

    int getSnapUUID(char* buf, short* len) override;
    int setSnapStatus(int code) override;
    int getMappedSnapDevice(char* buf, short* len) override;
    int setMappedSnapDevice(const char* path) override;
    int getMetadata(int key, char* buf, short* len) override;
    int logText(int level, const char* text) override;
    int logMessage(int level, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    int setMetadata(int key, const char* value) override;
    int getValue(int id, int* value) override;
    bool getSnapDeviceDetails(std::string& details) override;
    int getClientInitiatorIQN(char* buf, int* len) override;
    int getValue64(int id, long long* value) override;

private:
    bool failing(const std::string& call) { return Plan().hit(name + "." + call); }
};

class FaultyOSUtil : public fakes::FakeOSUtil {
public:
    int refreshISCSIInitiator(int reserved, const char** initiators, const char** devices) override;
    bool getLocalInitiatorIQN(int reserved, char* buf, short* len) override;
};

}  // namespace stress
