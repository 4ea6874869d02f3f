// The kernel target backend's requests against a fake configfs: what each
// initiator is mapped, what goes when, and what the listing answers.
#include <gtest/gtest.h>

#include "lio_support.h"

using namespace liofix;
using ksso::scsitarget::kBusy;
using ksso::scsitarget::kNotFound;

namespace {

const std::string kTarget = "iqn.2026-12.com.example:hw.snap1";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";

class LioRequests : public ::testing::Test {
protected:
    LioRequests() : b(w.client()) { b.startService(); }

    std::vector<std::string> listing() {
        return b.listLuns("llt", " -h storage -llt -ti " + kTarget);
    }
    bool mapped(const std::string& initiator, int lun) {
        return w.configfs().exists(Mapped(kTarget, initiator, lun) + "/ksso");
    }
    bool hasAcl(const std::string& initiator) {
        return w.configfs().exists(Tpg(kTarget) + "/acls/" + initiator);
    }

    LioWorld w;
    LioBackend& b;
};

TEST_F(LioRequests, TargetIsClosedExceptForExplicitAclsAndServesThePortal) {
    b.addTarget(kTarget, "");
    FakeConfigFs& c = w.configfs();
    EXPECT_EQ(c.Read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
    EXPECT_EQ(c.Read(Tpg(kTarget) + "/attrib/demo_mode_write_protect"), "1");
    EXPECT_EQ(c.Read(Tpg(kTarget) + "/attrib/authentication"), "0");
    EXPECT_EQ(c.Read(Tpg(kTarget) + "/enable"), "1");
    EXPECT_TRUE(c.isDir(Tpg(kTarget) + "/np/0.0.0.0:3260"));
    // A retry of the same add is no error, and enables nothing twice.
    b.addTarget(kTarget, "");
}

TEST_F(LioRequests, LunIsAFileioObjectWithItsSerialAndSize) {
    b.addTarget(kTarget, "");
    std::string serial;
    const std::string path = w.backing("snap.img", 3 << 20);
    const int lun = ExportLun(b, kTarget, path, &serial);
    EXPECT_EQ(lun, 1);
    const std::string object = "target/core/fileio_4096/ksso-" + serial;
    EXPECT_EQ(w.configfs().Read(object + "/control"),
              "fd_dev_name=" + path + ",fd_dev_size=" + std::to_string(3 << 20));
    EXPECT_EQ(w.configfs().Read(object + "/wwn/vpd_unit_serial"), serial);
    EXPECT_EQ(w.configfs().Read(object + "/enable"), "1");
    EXPECT_EQ(w.configfs().linkTarget(Tpg(kTarget) + "/lun/lun_1/ksso"), object);
    // Exported, but mapped to nobody: no initiator sees it yet.
    EXPECT_TRUE(w.configfs().subdirs(Tpg(kTarget) + "/acls").empty());
    EXPECT_EQ(listing(), std::vector<std::string>{serial + "##1"});
}

// Two mount hosts share a hardware snapshot's target: each ACL holds only
// the LUN granted to it, and the target goes with the last unmap.
TEST_F(LioRequests, SharedTargetMasksPerLunAndGoesWithTheLastUnmap) {
    b.addTarget(kTarget, "");
    std::string s1, s2;
    const int l1 = ExportLun(b, kTarget, w.backing("one.img"), &s1);
    b.mapHost(l1, kTarget, kA);
    const int l2 = ExportLun(b, kTarget, w.backing("one.img"), &s2);
    b.mapHost(l2, kTarget, kB);
    EXPECT_TRUE(mapped(kA, l1));
    EXPECT_FALSE(mapped(kA, l2));
    EXPECT_TRUE(mapped(kB, l2));
    EXPECT_FALSE(mapped(kB, l1));
    EXPECT_EQ(w.configfs().linkTarget(Mapped(kTarget, kA, l1) + "/ksso"),
              Tpg(kTarget) + "/lun/lun_1");
    EXPECT_EQ(listing(), (std::vector<std::string>{s1 + "#" + kA + "#1", s2 + "#" + kB + "#2"}));

    // The first host's unmap leaves the second's LUN and ACL alone: its
    // DeleteTarget is done for this client, and the target stays for the
    // other grant.
    b.unmapHost(l1, kTarget, kA);
    b.deleteLun(kTarget, l1);
    b.deleteTarget(kTarget);
    EXPECT_TRUE(w.configfs().exists("target/iscsi/" + kTarget));
    EXPECT_FALSE(hasAcl(kA));
    EXPECT_TRUE(mapped(kB, l2));
    EXPECT_FALSE(w.configfs().exists(Tpg(kTarget) + "/lun/lun_1"));
    EXPECT_FALSE(w.configfs().exists("target/core/fileio_4096/ksso-" + s1));

    b.unmapHost(l2, kTarget, kB);
    b.deleteLun(kTarget, l2);
    b.deleteTarget(kTarget);
    EXPECT_FALSE(w.configfs().exists("target/iscsi/" + kTarget));
    EXPECT_TRUE(w.configfs().subdirs("target/core/fileio_4096").empty());
    EXPECT_TRUE(listing().empty());
    // Repeats of what is done already are no errors.
    b.unmapHost(l2, kTarget, kB);
    b.deleteLun(kTarget, l2);
    b.deleteTarget(kTarget);
}

// The ACL stays while the initiator holds another LUN there; the last
// unmap removes it, which is what ends the initiator's sessions.
TEST_F(LioRequests, UnmapRemovesTheAclOnlyWithItsLastLun) {
    b.addTarget(kTarget, "");
    const int l1 = ExportLun(b, kTarget, w.backing("one.img"));
    const int l2 = ExportLun(b, kTarget, w.backing("two.img"));
    b.mapHost(l1, kTarget, kA);
    b.mapHost(l2, kTarget, kA);
    b.mapHost(l2, kTarget, kA);  // a repeat changes nothing
    b.unmapHost(l1, kTarget, kA);
    EXPECT_FALSE(mapped(kA, l1));
    EXPECT_TRUE(mapped(kA, l2));
    b.unmapHost(l2, kTarget, kA);
    EXPECT_FALSE(hasAcl(kA));
    EXPECT_NE(w.log().find("revoked the grant of LUN 2"), std::string::npos);
}

TEST_F(LioRequests, RemapMovesTheMappingAndKeepsOtherGrantsOfTheSource) {
    b.addTarget(kTarget, "");
    const int l1 = ExportLun(b, kTarget, w.backing("one.img"));
    const int l2 = ExportLun(b, kTarget, w.backing("two.img"));
    b.mapHost(l1, kTarget, kA);
    b.mapHost(l2, kTarget, kA);
    b.finish();  // the maps' call ended

    b.remapHost(l1, kTarget, kA, kB);
    EXPECT_TRUE(mapped(kB, l1));
    EXPECT_FALSE(mapped(kA, l1));
    EXPECT_TRUE(mapped(kA, l2));
    b.remapHost(l1, kTarget, kA, kB);  // done already: no error

    b.remapHost(l2, kTarget, kA, kB);
    EXPECT_FALSE(hasAcl(kA));
    EXPECT_TRUE(mapped(kB, l2));
    try {
        b.remapHost(l1, kTarget, kA, "iqn.2026-12.com.example:host-c");
        FAIL() << "a grant that is not there was moved";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kNotFound);
    }
}

TEST_F(LioRequests, GrantOfAnUnknownLunIsRefused) {
    b.addTarget(kTarget, "");
    EXPECT_THROW(b.mapHost(7, kTarget, kA), Failure);
    EXPECT_FALSE(hasAcl(kA));
    try {
        b.mapHost(1, "iqn.2026-12.com.example:none", kA);
        FAIL();
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kNotFound);
    }
}

// Hand-made mappings and ACLs are nobody's grant: the next request ends them.
TEST_F(LioRequests, MappingNobodyGrantedIsRemovedByTheNextRequest) {
    b.addTarget(kTarget, "");
    const int l1 = ExportLun(b, kTarget, w.backing("one.img"));
    b.mapHost(l1, kTarget, kA);
    FakeConfigFs& c = w.configfs();
    c.makeDir(Tpg(kTarget) + "/acls/" + kB);
    c.makeDir(Mapped(kTarget, kB, l1));
    c.link(Tpg(kTarget) + "/lun/lun_1", Mapped(kTarget, kB, l1) + "/x");
    c.makeDir(Tpg(kTarget) + "/acls/iqn.2026-12.com.example:empty");
    ExportLun(b, kTarget, w.backing("two.img"));
    EXPECT_FALSE(hasAcl(kB));
    EXPECT_FALSE(hasAcl("iqn.2026-12.com.example:empty"));
    EXPECT_TRUE(mapped(kA, l1));
    EXPECT_NE(w.log().find("no grant justifies it"), std::string::npos);
}

}  // namespace
