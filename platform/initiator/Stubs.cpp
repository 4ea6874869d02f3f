// TODO(issue 7): the open-iscsi backed initiator.
#include "KsISCSI.h"

// An initiator that does nothing: its operations ignore their arguments and return false,
// GetPhysicalDevice leaves the buffer and length untouched, and GetInstance returns a null
// pointer, which callers have to test before use.
struct KsISCSILinuxRedhat::Impl {};
KsISCSILinuxRedhat::KsISCSILinuxRedhat() : impl_(new Impl) {}
KsISCSILinuxRedhat::~KsISCSILinuxRedhat() = default;
bool KsISCSILinuxRedhat::AddTargetPortal(const std::string&) {
    return false;
}
bool KsISCSILinuxRedhat::LoginTarget(const std::string&, const std::string&) {
    return false;
}
bool KsISCSILinuxRedhat::LogoffTarget(const std::string&, const std::string&) {
    return false;
}
bool KsISCSILinuxRedhat::GetPhysicalDevice(const std::string&, char*, size_t*) {
    return false;
}
bool KsISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(std::string, std::string) {
    return false;
}

KsISCSI* GetInstance() {
    return nullptr;
}
