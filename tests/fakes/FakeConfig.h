// The scripted platform and client configuration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct FakeClient {
    int hostnameAnswer = 0;
    std::string hostname = "storage-a.example";
    bool hasProperties = true;
    int portAnswer = 0;
    int port = 3260;
    int devsnapAnswer = 0;
    std::string devsnapIQN;
};

struct FakeConfig {
    std::string physicalMachine = "storage-a";
    std::string mangledHostName = "storage-a-mangled";
    int mangledAnswer = 0;
    std::map<std::pair<std::string, std::string>, std::string> strings;         // getString
    std::map<std::pair<std::string, std::string>, unsigned long long> numbers;  // getNumber
    std::map<long long, FakeClient> clients;  // absent id: no host name, no properties
    struct FakeSubclient {
        int answer = 0;
        bool devSnap = false;
    };
    std::map<unsigned long, FakeSubclient> subclients;  // absent id: isDevSnapSubclient answers 1
    std::vector<std::string> calls;                     // e.g. "KSClient(7)", "getString(S,N)"
    int platformInfosCreated = 0;
    int platformInfosDestroyed = 0;
};

FakeConfig& Config();

// Every millisecond sleep asked for, in order.
std::vector<unsigned int>& Sleeps();

// Run by each sleep after it is recorded, outside the fakes' lock, so that a
// test can make the wait block (a thread to be cancelled in it); empty: the
// sleep returns at once.
std::function<void(unsigned int milliseconds)>& SleepHook();

struct LoggerCounts {
    int constructed = 0;
    int destroyed = 0;
};
LoggerCounts& Logger();

}  // namespace fakes
