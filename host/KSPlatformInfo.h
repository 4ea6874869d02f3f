// The platform configuration library.
#pragma once

#include <memory>
#include <string>

class KSPlatformInfo {
public:
    KSPlatformInfo();
    ~KSPlatformInfo();
    KSPlatformInfo(const KSPlatformInfo&) = delete;
    KSPlatformInfo& operator=(const KSPlatformInfo&) = delete;

    std::string getPhysicalMachine();
    // 0 on success.
    int getClientHostNameMangled(const char* physicalMachine, std::string& hostName);
    // Non-zero when the value exists and was written.
    int getString(const char* section, const char* name, std::string& value);
    int getNumber(const char* section, const char* name, unsigned long long& value);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
