// Finding a target's block device in sysfs and handing it out as /dev/NAME.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "initiator/OpenIscsi.h"
#include "initiator/SysfsDevice.h"
#include "initiator_support.h"

using namespace initiator_test;
using ksso::initiator::FindDiskName;
using ksso::initiator::OpenIscsi;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";
const std::string kOther = "iqn.2026-12.com.example:snap-10";

class InitiatorSysfs : public ::testing::Test {
protected:
    std::optional<std::string> find(const std::string& iqn = kIqn) {
        return FindDiskName(sysfs.root().string(), iqn);
    }
    TempDir tmp;
    FakeSysfs sysfs{tmp.path() / "sys"};
};

TEST_F(InitiatorSysfs, TakesTheDiskBesideTheControllerLun) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:0");  // tgt's controller: no block device
    sysfs.lun(1, "2:0:0:1", "sdb");
    EXPECT_EQ(find(), "sdb");
}

TEST_F(InitiatorSysfs, TakesTheDiskNotItsPartition) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", "sdc", {"sdc1", "sdc2"});
    EXPECT_EQ(find(), "sdc");
}

TEST_F(InitiatorSysfs, PicksTheSessionOfTheTarget) {
    // A name that only starts like ours is another target.
    sysfs.session(1, kOther);
    sysfs.lun(1, "2:0:0:1", "sdb");
    sysfs.session(3, kIqn);
    sysfs.lun(3, "4:0:0:1", "sdd");
    EXPECT_EQ(find(), "sdd");
    EXPECT_EQ(find(kOther), "sdb");
}

TEST_F(InitiatorSysfs, WithTwoSessionsOfTheTargetTheOldestWins) {
    sysfs.session(12, kIqn);
    sysfs.lun(12, "13:0:0:1", "sdf");
    sysfs.session(2, kIqn);
    sysfs.lun(2, "3:0:0:1", "sde");
    EXPECT_EQ(find(), "sde");
}

TEST_F(InitiatorSysfs, SkipsASessionWhoseDiskIsNotThereYet) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1");
    sysfs.session(2, kIqn);
    sysfs.lun(2, "3:0:0:1", "sdg");
    EXPECT_EQ(find(), "sdg");
}

TEST_F(InitiatorSysfs, NothingUntilABlockDeviceAppears) {
    EXPECT_EQ(find(), std::nullopt);  // no session at all
    sysfs.session(1, kIqn);
    EXPECT_EQ(find(), std::nullopt);  // no SCSI target scanned yet
    sysfs.lun(1, "2:0:0:0");
    sysfs.lun(1, "2:0:0:1");
    EXPECT_EQ(find(), std::nullopt);
    sysfs.lun(1, "2:0:0:1", "sdb");
    EXPECT_EQ(find(), "sdb");
    EXPECT_EQ(FindDiskName((tmp.path() / "absent").string(), kIqn), std::nullopt);
}

TEST_F(InitiatorSysfs, NeverHandsOutANameThatIsAPath) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", "..");
    sysfs.lun(1, "2:0:0:2", "sd b");
    EXPECT_EQ(find(), std::nullopt);
}

// The buffer is exactly as large as the caller says, so ASan sees any byte
// written past it.
struct Lookup {
    bool found;
    std::string text;
    size_t len;
};
Lookup GetDevice(const OpenIscsi& initiator, size_t size) {
    std::vector<char> buf(size, 'x');
    size_t len = size;
    const bool found = initiator.getPhysicalDevice(kIqn, size ? buf.data() : nullptr, &len);
    return {found, found ? std::string(buf.data()) : std::string(buf.begin(), buf.end()), len};
}

TEST_F(InitiatorSysfs, WritesDevPathWithinTheCallersLength) {
    FakeIscsiadm iscsiadm(tmp.path());
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs));
    const std::string name(40, 'n');
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", name);
    const std::string path = "/dev/" + name;

    Lookup fits = GetDevice(initiator, path.size() + 1);
    EXPECT_TRUE(fits.found);
    EXPECT_EQ(fits.text, path);
    EXPECT_EQ(fits.len, path.size());

    for (size_t size : {path.size(), size_t{16}, size_t{1}}) {
        Lookup tooSmall = GetDevice(initiator, size);
        EXPECT_FALSE(tooSmall.found) << size;
        EXPECT_EQ(tooSmall.text, std::string(size, 'x')) << "buffer touched";
        EXPECT_EQ(tooSmall.len, size);
    }
    EXPECT_FALSE(GetDevice(initiator, 0).found);
    char one[64];
    EXPECT_FALSE(initiator.getPhysicalDevice(kIqn, one, nullptr));
    EXPECT_TRUE(iscsiadm.calls().empty()) << "the lookup needs no iscsiadm";
}

}  // namespace
