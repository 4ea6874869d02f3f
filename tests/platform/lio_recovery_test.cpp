// The kernel target backend after trouble: the kernel losing its whole
// configuration, and requests stopped dead half-way, whose leftovers the
// next request (or service start) settles.
#include <gtest/gtest.h>

#include "lio_support.h"

using namespace liofix;

namespace {

const std::string kTarget = "iqn.2026-12.com.example:hw.snap2";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";

std::set<std::string> Ours(const std::set<std::string>& tree) {
    std::set<std::string> out;
    for (const std::string& e : tree)
        if (e.rfind("target/iscsi/", 0) == 0 || e.rfind("target/core/", 0) == 0)
            out.insert(e);
    return out;
}

TEST(LioRecovery, ServiceStartRestoresWhatTheKernelLost) {
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    const int l1 = ExportLun(b, kTarget, w.backing("one.img"));
    const int l2 = ExportLun(b, kTarget, w.backing("two.img"));
    std::string goneSerial;
    const int gone = ExportLun(b, kTarget, w.backing("three.img"), &goneSerial);
    b.mapHost(l1, kTarget, kA);
    b.mapHost(l2, kTarget, kB);
    b.mapHost(gone, kTarget, kB);
    b.finish();  // the maps' call ended
    const std::set<std::string> before = w.configfs().Tree();

    w.configfs().LoseEverything();
    std::filesystem::remove(w.dir() + "/three.img");
    const std::string note = b.startService();
    EXPECT_EQ(w.prepared, 2);  // modules and configfs are seen to at every start
    EXPECT_NE(note.find("restored '" + kTarget + "'"), std::string::npos) << note;
    EXPECT_NE(note.find("dropped LUN 3"), std::string::npos) << note;

    // The same numbers, serials, objects and mappings, less the LUN whose
    // backing file is gone.
    std::set<std::string> expected;
    for (const std::string& e : Ours(before))
        if (e.find("lun_3") == std::string::npos && e.find(goneSerial) == std::string::npos)
            expected.insert(e);
    EXPECT_EQ(Ours(w.configfs().Tree()), expected);
    EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kA, 1) + "/ksso"));
    EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kB, 2) + "/ksso"));
    EXPECT_FALSE(w.configfs().exists(Mapped(kTarget, kB, 3)));
    EXPECT_EQ(b.listLuns("llt", " -h s -llt -ti " + kTarget).size(), 2u);

    // A second start finds everything in place and changes nothing.
    const std::set<std::string> restored = w.configfs().Tree();
    EXPECT_EQ(b.startService(), "");
    EXPECT_EQ(w.configfs().Tree(), restored);
}

// Leftovers of a storage object whose target went (the iSCSI tree alone
// removed by hand) do not stop the restore.
TEST(LioRecovery, RestoreReplacesAStorageObjectLeftBehind) {
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    std::string serial;
    b.mapHost(ExportLun(b, kTarget, w.backing("one.img"), &serial), kTarget, kA);
    b.finish();
    std::filesystem::remove_all(w.configfs().full("target/iscsi"));
    b.startService();
    EXPECT_EQ(w.configfs().linkTarget(Tpg(kTarget) + "/lun/lun_1/ksso"),
              "target/core/fileio_4096/ksso-" + serial);
    EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kA, 1) + "/ksso"));
}

// Whether a storage object left in configfs is configured as its record
// says: the kernel shows the serial with its label, and an object whose
// making stopped before its control or enable is not.
TEST(LioRecovery, AStorageObjectIsConfiguredOnlyWhenEnabledWithItsSerial) {
    LioWorld w;
    ksso::scsitarget::LunRecord lun;
    lun.number = 1;
    lun.serial = "5e1a1";
    lun.path = w.backing("one.img");
    const std::string object = "target/core/fileio_4096/ksso-5e1a1";
    const struct {
        const char* what;
        const char* enable;
        std::string serial;
        bool configured;
    } cases[] = {
        {"as made", "1", "5e1a1", true},
        {"as the kernel shows the serial", "1", "T10 VPD Unit Serial Number: 5e1a1", true},
        {"made up to its control", "0", "", false},
        {"serial written, never enabled", "0", "5e1a1", false},
        {"another serial", "1", "T10 VPD Unit Serial Number: 5e1a2", false},
    };
    EXPECT_FALSE(ksso::scsitarget::ObjectConfigured(w.configfs(), lun)) << "no object";
    w.configfs().makeDir("target/core/fileio_4096");
    w.configfs().makeDir(object);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.configfs().write(object + "/enable", c.enable);
        w.configfs().write(object + "/wwn/vpd_unit_serial", c.serial);
        EXPECT_EQ(ksso::scsitarget::ObjectConfigured(w.configfs(), lun), c.configured);
    }
}

// A request stopped at each step, then the next request of another client:
// nothing that no successful request granted stays.
struct CrashCase {
    const char* name;
    const char* op;    // the change it dies before
    const char* path;  // a part of that change's path
    // What the dead request was doing, on a target with LUN 1 granted to A.
    std::function<void(LioBackend&, LioWorld&)> request;
    // Afterwards: whether B and A are mapped to LUN 1, and how many LUNs
    // (and storage objects) are left.
    bool bMapped;
    bool aMapped;
    size_t luns;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

class LioCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(LioCrash, NextRequestSettlesWhatADeadRequestLeft) {
    const CrashCase& c = GetParam();
    LioWorld w;
    LioBackend& first = w.client();
    first.startService();
    first.addTarget(kTarget, "");
    first.mapHost(ExportLun(first, kTarget, w.backing("one.img")), kTarget, kA);
    first.finish();  // the map's call ended

    LioBackend& dying = w.client();
    int seen = 0;
    w.configfs().hook = [&](const std::string& op, const std::string& path) {
        if (op == c.op && path.find(c.path) != std::string::npos && seen++ == 0)
            throw Crash{};
    };
    EXPECT_THROW(c.request(dying, w), Crash);
    w.configfs().hook = nullptr;
    w.kill(dying);

    first.listLuns("llt", " -h s -llt -ti " + kTarget);  // no lock, no change
    LioBackend& next = w.client();
    next.deleteLun(kTarget, 200);  // any request on the target settles it
    FakeConfigFs& f = w.configfs();
    EXPECT_EQ(f.exists(Mapped(kTarget, kB, 1) + "/ksso"), c.bMapped);
    EXPECT_EQ(f.exists(Mapped(kTarget, kA, 1) + "/ksso"), c.aMapped);
    EXPECT_EQ(f.subdirs(Tpg(kTarget) + "/lun").size(), c.luns);
    EXPECT_EQ(f.subdirs("target/core/fileio_4096").size(), c.luns);
    if (!c.bMapped) {
        EXPECT_FALSE(f.exists(Tpg(kTarget) + "/acls/" + kB));
    }
    EXPECT_EQ(f.exists("target/iscsi/" + kTarget), c.luns != 0);
    EXPECT_EQ(next.listLuns("llt", " -h s -llt -ti " + kTarget).size(), c.luns);
}

void NewLun(LioBackend& b, LioWorld& w) {
    ExportLun(b, kTarget, w.backing("two.img"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LioCrash,
    ::testing::Values(
        // A LUN made but never granted goes, object and all.
        CrashCase{"CreateBeforeSerial", "write", "vpd_unit_serial", NewLun, false, true, 1},
        CrashCase{"CreateBeforeExport", "link", "lun/lun_2", NewLun, false, true, 1},
        // A mapping made before the record had the grant is withdrawn.
        CrashCase{"MapBeforeRecord", "link", "acls/",
                  [](LioBackend& b, LioWorld&) { b.mapHost(1, kTarget, kB); }, false, true, 1},
        // A move that did not end its source is undone.
        CrashCase{"RemapBeforeUnmap", "unlink", "host-a",
                  [](LioBackend& b, LioWorld&) { b.remapHost(1, kTarget, kA, kB); }, false, true,
                  1},
        // A revocation written down is carried through, and the LUN and
        // target granted to nobody go with the client that held them.
        CrashCase{"UnmapBeforeUnlink", "unlink", "host-a",
                  [](LioBackend& b, LioWorld&) { b.unmapHost(1, kTarget, kA); }, false, false, 0}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
