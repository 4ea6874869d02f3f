// The initiator library's entry points. The backend below may throw (memory,
// filesystem); nothing gets past these methods.
#include <functional>
#include <limits>
#include <utility>

#include "KsISCSI.h"
#include "config/ConfigError.h"
#include "config/ProblemReport.h"
#include "initiator/OpenIscsi.h"
#include "initiator/Settings.h"
#include "os/Cancellation.h"

struct KsISCSILinuxRedhat::Impl {
    ksso::initiator::OpenIscsi backend;
    explicit Impl(ksso::initiator::Settings s) : backend(std::move(s)) {}
};

namespace {

KSSO_LETS_CANCELLATION_THROUGH bool Guarded(const std::function<bool()>& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

// Defaults only when nothing is configured; a broken registry.ini is said in
// the platform log (with the [Log] settings it still gives) and thrown on, so
// that no initiator is made from it.
ksso::initiator::Settings SettingsOrDefaults() {
    try {
        return ksso::initiator::LoadSettings();
    } catch (const ksso::config::ConfigError& e) {
        ksso::initiator::PlatformLogSink(ksso::config::LoadLogSettings())(
            ksso::os::LogLevel::Error,
            "no initiator: " + std::string(e.what()) +
                "; fix the file: until then the plug-in has no initiator on this host");
        throw;
    }
}

}  // namespace

KsISCSILinuxRedhat::KsISCSILinuxRedhat() : impl_(new Impl(SettingsOrDefaults())) {}
KsISCSILinuxRedhat::~KsISCSILinuxRedhat() = default;

bool KsISCSILinuxRedhat::AddTargetPortal(const std::string& portal) {
    return Guarded([&] { return impl_->backend.addTargetPortal(portal); });
}

bool KsISCSILinuxRedhat::LoginTarget(const std::string& portal, const std::string& targetIqn) {
    return Guarded([&] { return impl_->backend.loginTarget(portal, targetIqn); });
}

bool KsISCSILinuxRedhat::LogoffTarget(const std::string& hostName, const std::string& targetIqn) {
    return Guarded([&] { return impl_->backend.logoffTarget(hostName, targetIqn); });
}

bool KsISCSILinuxRedhat::GetPhysicalDevice(const std::string& targetIqn, char* buf, size_t* len) {
    return Guarded([&] { return impl_->backend.getPhysicalDevice(targetIqn, buf, len); });
}

void KsISCSILinuxRedhat::ExpectLun(const std::string& targetIqn, int lunNumber,
                                   const std::string& lunSerial) {
    // A negative number names no LUN a disk can have: nothing is handed.
    const unsigned long lun = lunNumber < 0 ? std::numeric_limits<unsigned long>::max()
                                            : static_cast<unsigned long>(lunNumber);
    Guarded([&] {
        impl_->backend.expectLun(targetIqn, lun, lunSerial);
        return true;
    });
}

bool KsISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(std::string hostName, std::string targetIqn) {
    return Guarded([&] { return impl_->backend.deleteNodeRecords(hostName, targetIqn); });
}

KSSO_LETS_CANCELLATION_THROUGH KsISCSI* GetInstance() {
    try {
        // The plug-in falls back to a soft unmount when there is no
        // initiator, so only an executable iscsiadm gives one, and only from
        // a registry.ini that is not broken (SettingsOrDefaults throws). An
        // iscsiadm that is executable but fails gives one: its release then
        // fails with iscsiadm's cause while a session of ours stays, rather
        // than a soft unmount reporting a disk released that is still there.
        if (!ksso::initiator::OpenIscsi(SettingsOrDefaults()).canRun())
            return nullptr;
        return new KsISCSILinuxRedhat;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return nullptr;
    }
}
