// The host's OS-utility object: the local initiator's name and its refresh.
#pragma once

#include <chrono>
#include <string>

#include "Printer.h"
#include "SnapInfo.h"

namespace ksso {
namespace harness {

struct HostOSUtilOptions {
    std::string initiatorName;  // given on the command line; empty: read the file below
    std::string initiatorNameFile = "/etc/iscsi/initiatorname.iscsi";
    std::string iscsiadm = "iscsiadm";
    std::string sysfsRoot = "/sys";  // where the kernel's iSCSI transport shows up
    std::chrono::milliseconds rescanTimeout{60000};
    long long serviceNumber = 0;
};

class HostOSUtil final : public KSSO::KSOSUtil {
public:
    HostOSUtil(HostOSUtilOptions options, LogSink& sink)
        : options_(std::move(options)), sink_(sink) {}
    HostOSUtil(const HostOSUtil&) = delete;
    HostOSUtil& operator=(const HostOSUtil&) = delete;
    ~HostOSUtil() = default;

    // Rescans the sessions of the local initiator where the kernel has an iSCSI
    // transport; elsewhere it says so and answers success, as there is nothing
    // to rescan.
    int refreshISCSIInitiator(int reserved, const char** initiators, const char** devices) override;
    // The 16-bit length counts characters, the buffer holds one more.
    bool getLocalInitiatorIQN(int reserved, char* buf, short* len) override;
    long long getServiceNumber() override { return options_.serviceNumber; }

private:
    HostOSUtilOptions options_;
    LogSink& sink_;
};

// The InitiatorName of an initiatorname.iscsi text; empty when it has none.
std::string ParseInitiatorName(const std::string& text);

}  // namespace harness
}  // namespace ksso
