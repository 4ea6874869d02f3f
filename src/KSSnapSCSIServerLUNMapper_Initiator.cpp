#include <cstring>
#include <memory>
#include <string>

#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"
#include "KsISCSI.h"
#include "KsSleep.h"

namespace {

// A device lookup or a log-off is tried this often, with a wait after every
// failed attempt: the initiator needs time to settle after a login or logout.
constexpr int kAttempts = 5;
// The wait also follows the last attempt, so a target that fails all five holds the caller for 5 x
// 30000 ms, or 150 seconds, besides the time of the calls themselves.
constexpr unsigned int kRetryWaitMilliseconds = 30000;

// host or host:port. An IPv6 host is bracketed before a port is added, or the
// port could not be told from the address's last group.
std::string PortalAddress(const std::string& host, const std::string& port) {
    if (port.empty())
        return host;
    // With port 3260, "hostA" becomes "hostA:3260" and "fe80::1" becomes "[fe80::1]:3260", while
    // "[fe80::1]" is not bracketed twice. The search for a colon goes first because it also rules
    // out an empty host, on which front() would be undefined.
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

bool FindPhysicalDevice(KsISCSI& initiator, KSSO::SnapInfo* log, const char* function,
                        const std::string& targetIQN, std::string& device) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char buf[1024] = {};
        // Buffer and length are set afresh for each attempt, since the call receives both by
        // pointer and a failed one may have changed them.
        size_t len = sizeof buf;
        if (initiator.GetPhysicalDevice(targetIQN, buf, &len)) {
            // Bounded by the buffer: the library may fill it without a terminator.
            device.assign(buf, strnlen(buf, sizeof buf));
            return true;
        }
        log->logMessage(2, function, "Failed to get physical device for iSCSI target[%s].",
                        targetIQN.c_str());
        KsSleepMilliseconds(kRetryWaitMilliseconds);
    }
    return false;
}

// Logs off and, once logged off, drops the target's node record. True once
// logged off; false when every attempt failed, and then the session (and its
// disk) stays, so the record is not released.
bool LogOffTarget(KsISCSI& initiator, KSSO::SnapInfo* log, const char* function,
                  const SnapSCSILUNDetails& lun) {
    const char* target = lun.TgtIQN.c_str();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (initiator.LogoffTarget(lun.TgtHostName, lun.TgtIQN)) {
            log->logMessage(1, function, "Successfully logged off from iSCSI target[%s].", target);
            if (deleteiSCSIIQNFromiSCSIAdmDb(&initiator, lun.TgtHostName, lun.TgtIQN))
                log->logMessage(1, function, "Deleted iSCSI IQN from iscsiadm database [%s].",
                                target);
            else
                log->logMessage(1, function,
                                "Failed to delete iSCSI IQN from iscsiadm database [%s].", target);
            return true;
        }
        log->logMessage(2, function, "Failed to log off from iSCSI target[%s].", target);
        KsSleepMilliseconds(kRetryWaitMilliseconds);
    }
    return false;
}

// Without an initiator library the devices cannot be logged off; a record is
// released only when the host no longer shows its device mounted.
void SoftUnmount(KSSO::SnapInfo* snap, KSSO::SnapInfo* log, const char* function,
                 const std::string& deviceDetails, int& failures) {
    // Empty details are taken to mean that the device is not mounted. Otherwise the status stays
    // untouched and the snapshot is counted in failures, which decides the caller's result.
    if (deviceDetails.empty()) {
        log->logMessage(0, function, "Soft unmounted snap device [%d]",
                        snap->getSnapDeviceNumber());
        snap->setSnapStatus(KSSO::SnapDeviceReleased);
        return;
    }
    log->logMessage(2, function, "Failed to soft unmount. Snap device [%d] is mounted [%s]",
                    snap->getSnapDeviceNumber(), deviceDetails.c_str());
    ++failures;
}

}  // namespace

int KSSnapSCSIServerSnapMapper::discoverDevicesCommon(KSSO::SnapInfo** snaps, int count,
                                                      const DiscoverVariant& variant) {
    const char* function = variant.function;
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    if (!initiator) {
        m_snapInfo->logMessage(2, function, "Failed to instantiate KsISCSI lib instance.");
        return -1;
    }

    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];
        SnapSCSILUNDetails lun;
        if (!ParseSCSILunDetails(snap, lun, true)) {
            m_snapInfo->logMessage(2, function, "Failed to get LUN details.");
            return 1;
        }
        const std::string portal = PortalAddress(lun.TgtHostName, lun.ScsiPort);
        const std::string& loginPortal = variant.loginWithPortal ? portal : lun.TgtHostName;
        const char* target = lun.TgtIQN.c_str();

        if (!initiator->AddTargetPortal(portal)) {
            m_snapInfo->logMessage(2, function, "Failed to refresh iSCSI Target Portal[%s].",
                                   loginPortal.c_str());
            snap->setSnapStatus(KSSO::SnapDiscoverRequested);
            return -1;
        }
        m_snapInfo->logMessage(1, function, "Successfully added iSCSI Target Portal[%s].",
                               loginPortal.c_str());

        if (!initiator->LoginTarget(loginPortal, lun.TgtIQN)) {
            m_snapInfo->logMessage(2, function, "Failed to log in to iSCSI Target[%s].", target);
            snap->setSnapStatus(KSSO::SnapDiscoverRequested);
            return -1;
        }
        m_snapInfo->logMessage(1, function, "Successfully logged on to iSCSI target[%s].", target);

        // The lookup hands only the disk that is this record's LUN: the
        // target may show others (another storage host's, another LUN).
        initiator->ExpectLun(lun.TgtIQN, lun.LunNum, lun.LunSerialNum);
        std::string device;
        if (!FindPhysicalDevice(*initiator, m_snapInfo, function, lun.TgtIQN, device)) {
            m_snapInfo->logMessage(2, function, "Failed to find physical device for target[%s].",
                                   target);
            snap->setSnapStatus(KSSO::SnapDiscoverRequested);
            return -1;
        }
        m_snapInfo->logMessage(1, function, "Found device[%s] for iSCSI target[%s].",
                               device.c_str(), target);
        snap->setMappedSnapDevice(device.c_str());
        snap->setSnapStatus(KSSO::SnapDeviceFound);
    }
    return 0;
}

int KSSnapSCSIServerSnapMapper::unDiscoverDevicesCommon(KSSO::SnapInfo** snaps, int count,
                                                        const char* function) {
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    const bool softUnmount = !initiator;
    if (softUnmount)
        m_snapInfo->logMessage(2, function,
                               "Failed to instantiate KsISCSI lib instance. Trying soft-unmount.");

    int failures = 0;
    std::string deviceDetails;
    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];
        deviceDetails.clear();
        if (!snap->getSnapDeviceDetails(deviceDetails)) {
            m_snapInfo->logMessage(2, function,
                                   "Failed to get snap device details for snap [%d], skipped.",
                                   snap->getSnapDeviceNumber());
            ++failures;
            continue;
        }
        if (softUnmount) {
            SoftUnmount(snap, m_snapInfo, function, deviceDetails, failures);
            continue;
        }
        SnapSCSILUNDetails lun;
        if (!ParseSCSILunDetails(snap, lun, true)) {
            m_snapInfo->logMessage(2, function, "Failed to get LUN details.");
            return 1;
        }
        // A target still logged on is no released device: the status stays
        // 19 and its device is not cleared.
        if (LogOffTarget(*initiator, m_snapInfo, function, lun))
            snap->setSnapStatus(KSSO::SnapDeviceReleased);
    }

    if (!softUnmount)
        return 0;
    if (failures > 0) {
        m_snapInfo->logMessage(2, function, "[%d] devices failed to soft unmount.", failures);
        return 1;
    }
    m_snapInfo->logMessage(1, function, "Soft unmount successful.");
    return 0;
}
