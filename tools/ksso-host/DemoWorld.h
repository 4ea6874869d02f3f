// What the demo made and found, shared by its steps and its clean-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>

#include "TgtDaemon.h"
#include "WatchedProgram.h"

namespace ksso {
namespace harness {

constexpr int kDemoSteps = 9;
constexpr const char* kDemoMountIqn = "iqn.2026-12.com.example:demo-mount-host";
constexpr const char* kDemoOtherIqn = "iqn.2026-12.com.example:another-host";
constexpr int kDemoMountHostId = 7;
constexpr int kDemoStorageHostId = 3;
constexpr long long kDemoSnapshotId = 1001;
constexpr off_t kDemoSnapshotSize = 64LL * 1024 * 1024;
// A first build of the guest image downloads about 71 MB.
constexpr std::chrono::seconds kGuestImageLimit{600};
constexpr std::chrono::seconds kGuestRunLimit{180};
// Where the guest finds this machine's record file.
constexpr const char* kGuestSet = "/ksso/granted.json";

struct Demo {
    explicit Demo(std::ostream& o) : out(o) {}
    std::ostream& out;
    std::string dir;
    std::string snapshotFile;
    std::string marker;
    std::string setFile;
    std::string configDir;
    std::string plugin;
    std::string reader;
    std::string iscsiLs;
    std::string iscsiadm;
    std::string mountIqn = kDemoMountIqn;
    bool realMountHost = false;
    // The mount host as a QEMU guest: guest-image.sh and guest-run.sh from the
    // source tree's tests/vm, the image kept in the build folder.
    std::string noGuest;  // why there can be none here; empty: there can
    std::string bash;
    std::string guestScripts;
    std::string guestImage;
    WatchedProgram guest;  // the image build, then the guest
    std::string guestName;
    bool mountHostReleased = false;  // the mount host logged off in step 8 already
    TgtDaemon tgtd;
};

}  // namespace harness
}  // namespace ksso
