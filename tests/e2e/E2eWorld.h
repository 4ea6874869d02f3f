// One storage host and one mount host on this machine: a private tgtd on
// loopback with the plug-in's configuration around it, ksso-host run as a
// program, libiscsi as the mount host's initiator, and a stand-in iscsiadm for
// the plug-in's mount-host side (the kernel here has no iSCSI transport).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SnapshotSet.h"
#include "TempDir.h"
#include "TgtDaemon.h"
#include "os/ProcessRunner.h"

namespace e2e {

class E2eWorld : public testing::Test {
protected:
    // Client ids of the configuration: the storage host, and two mount hosts,
    // the second with a developer-snapshot initiator name of its own.
    static constexpr int kStorageHost = 3;
    static constexpr int kMountHost = 7;
    static constexpr int kOtherMountHost = 8;
    static constexpr int kDevSnapSubclient = 12;
    const std::string mountIqn = "iqn.2026-12.com.example:e2e-mount-host";
    const std::string otherIqn = "iqn.2026-12.com.example:e2e-other-host";

    void SetUp() override;
    void TearDown() override;

    // A sparse file whose first block begins with `marker`.
    std::string MakeSnapshotFile(const std::string& name, const std::string& marker,
                                 off_t size = 1 << 20);
    // A record of a hardware snapshot granted to the mount host.
    ksso::harness::SnapshotRecord HardwareRecord(const std::string& uuid, long long id,
                                                 const std::string& device) const;

    void WriteSet(const std::vector<ksso::harness::SnapshotRecord>& records);
    ksso::harness::SnapshotSet ReadSet();

    // Runs ksso-host on the set file. A run that takes long enough to have hit
    // one of the plug-in's 30-second waits fails the test instead.
    ksso::os::RunResult Host(std::vector<std::string> args);

    // The reader's exit status: 0 read and the block begins with marker,
    // 1 read something else, 2 refused.
    int Read(const std::string& initiator, const std::string& iqn, const std::string& lun,
             const std::string& marker = "");
    // Targets that discovery shows to an initiator.
    std::vector<std::string> VisibleTargets(const std::string& initiator);
    // tgtadm's show of every target.
    std::string TgtdTargets();

    // The stand-in iscsiadm's records: command lines, and "sdX portal iqn lun" per disk.
    std::string IscsiadmCalls() const { return ReadText(dir / "initiator/calls"); }
    std::string IscsiadmDisks() const { return ReadText(dir / "initiator/disks"); }
    std::vector<std::string> IscsiadmEntries(const std::string& folder) const;

    TempDir dir;
    ksso::harness::TgtDaemon tgtd;
    std::string setFile;
    std::string devSnapDir;
};

// Field n (from 0) of a "|"-separated LUN property value.
std::string LunField(const std::string& prop, size_t n);

}  // namespace e2e
