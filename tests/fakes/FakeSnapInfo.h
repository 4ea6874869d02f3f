// A scriptable, recording host snapshot record.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "SnapInfo.h"

namespace fakes {

struct LogLine {
    int level;
    std::string function;
    std::string text;
    bool operator==(const LogLine& o) const {
        return level == o.level && function == o.function && text == o.text;
    }
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "{" << l.level << ", \"" << l.function << "\", \"" << l.text << "\"}";
}

class FakeSnapInfo : public KSSO::SnapInfo {
public:
    explicit FakeSnapInfo(std::string name = "snap") : name(std::move(name)) {}
    FakeSnapInfo(const FakeSnapInfo&) = delete;
    FakeSnapInfo& operator=(const FakeSnapInfo&) = delete;
    virtual ~FakeSnapInfo() = default;  // tests derive hostile hosts from it

    // ---- what the host answers (defaults give a well-behaved host) ----
    std::string name;  // names this record in the journal
    std::string uuid = "uuid-1";
    int uuidAnswer = 0;
    bool multiTargetFlag = false;  // testSnapFlag(0x8000)
    int status = 0;
    std::string mappedDevice = "/dev/snapdev";
    int mappedDeviceAnswer = 0;
    std::map<int, std::string> metadata;  // absent key: getMetadata answers 1
    int subNumber = 0;
    short engineId = 0;
    std::map<int, int> values;  // getValue: absent id answers 1 and writes nothing
    int deviceNumber = 0;
    long long snapId = 0;
    std::string deviceDetails;
    bool deviceDetailsAnswer = true;
    std::string clientInitiatorIQN;  // getClientInitiatorIQN; length = its size
    int clientInitiatorAnswer = 0;
    std::map<int, long long> values64;  // getValue64: absent id answers 1

    // Replace the default behaviour of one operation (hostile hosts, lies about lengths).
    std::function<int(char* buf, short* len)> getSnapUUIDHook;
    std::function<int(char* buf, short* len)> getMappedSnapDeviceHook;
    std::function<int(int key, char* buf, short* len)> getMetadataHook;
    std::function<int(char* buf, int* len)> getClientInitiatorIQNHook;

    // ---- what the host saw ----
    std::vector<LogLine> logs;                                // logMessage
    std::vector<std::pair<int, std::string>> texts;           // logText
    std::vector<int> statusWrites;                            // setSnapStatus
    std::vector<std::pair<int, std::string>> metadataWrites;  // setMetadata
    std::vector<std::string> mappedDeviceWrites;              // setMappedSnapDevice
    struct LengthOffered {
        int key;  // metadata key, or 0 for the other readers
        int len;  // the length argument on entry
    };
    std::vector<LengthOffered> metadataReads;  // getMetadata calls
    std::vector<int> uuidLengths;              // getSnapUUID calls, length on entry
    std::vector<int> mappedDeviceLengths;      // getMappedSnapDevice calls
    std::vector<int> clientInitiatorLengths;   // getClientInitiatorIQN calls
    std::vector<std::string> calls;            // every operation's name, in order

    // Texts of logMessage lines only, for compact assertions.
    std::vector<std::string> logTexts() const;

    // ---- the host interface ----
    int getSnapUUID(char* buf, short* len) override;
    bool testSnapFlag(int mask) override;
    int getSnapStatus() override;
    int setSnapStatus(int code) override;
    int getMappedSnapDevice(char* buf, short* len) override;
    int setMappedSnapDevice(const char* path) override;
    int getMetadata(int key, char* buf, short* len) override;
    int logText(int level, const char* text) override;
    int logMessage(int level, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    int getSnapSubNumber() override;
    short getSnapEngineId() override;
    int setMetadata(int key, const char* value) override;
    int getValue(int id, int* value) override;
    int getSnapDeviceNumber() override;
    long long getSnapId() override;
    bool getSnapDeviceDetails(std::string& details) override;
    int getClientInitiatorIQN(char* buf, int* len) override;
    int getValue64(int id, long long* value) override;

private:
    void note(const std::string& call);
};

}  // namespace fakes
