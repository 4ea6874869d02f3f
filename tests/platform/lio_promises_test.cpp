// The kernel target backend's promises under the attacks that broke them: a
// map killed before its call ended, a partial removal by hand, and pieces
// another tool put into one of our targets.
#include <gtest/gtest.h>

#include "lio_support.h"

using namespace liofix;
using ksso::scsitarget::kNotFound;
using ksso::scsitarget::kNotManaged;

namespace {

const std::string kTarget = "iqn.2026-12.com.example:hw.snap3";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";
const std::string kC = "iqn.2026-12.com.example:host-c";

std::vector<std::string> Listing(LioBackend& b) {
    return b.listLuns("llt", " -h storage -llt -ti " + kTarget);
}

bool Mapped(LioWorld& w, const std::string& initiator, int lun) {
    return w.configfs().exists(liofix::Mapped(kTarget, initiator, lun) + "/ksso");
}

// Killed after the mapping, before its requests ended (the kill point of the
// record's rename there): the map never answered, so the grant is withdrawn,
// and an unmap that knows no LUN of it, answering 0, leaves no access. A map
// whose call ended keeps its grant for the unmap to remove.
TEST(LioPromises, KilledMapIsWithdrawnAndAnEndedOneStaysForItsUnmap) {
    LioWorld w;
    LioBackend& first = w.client();
    first.startService();
    LioBackend& dying = w.client();
    dying.addTarget(kTarget, "");
    const int lun = ExportLun(dying, kTarget, w.backing("one.img"));
    dying.mapHost(lun, kTarget, kA);
    EXPECT_TRUE(Mapped(w, kA, lun));
    EXPECT_EQ(Listing(dying).size(), 1u);  // the connection sees its own grant
    w.kill(dying);

    LioBackend& next = w.client();
    next.startService();
    EXPECT_FALSE(Mapped(w, kA, lun));
    EXPECT_FALSE(w.configfs().exists("target/iscsi/" + kTarget));
    EXPECT_TRUE(Listing(next).empty());
    EXPECT_NO_THROW(next.unmapHost(0, kTarget, kA));
    EXPECT_NE(w.log().find("deleting the target '" + kTarget + "'"), std::string::npos);

    LioBackend& ended = w.client();
    ended.addTarget(kTarget, "");
    const int kept = ExportLun(ended, kTarget, w.backing("two.img"));
    ended.mapHost(kept, kTarget, kB);
    ended.finish();
    w.kill(ended);
    LioBackend& later = w.client();
    later.startService();
    EXPECT_TRUE(Mapped(w, kB, kept));
    later.unmapHost(kept, kTarget, kB);
    EXPECT_FALSE(Mapped(w, kB, kept));
    EXPECT_FALSE(w.configfs().exists(Tpg(kTarget) + "/acls/" + kB));
}

// Our portal group's LUN and its mapping removed by hand, the target left:
// the next listing (the repeated map of a hardware snapshot answers from it)
// and the next map make them again, or the listing fails.
// Our portal group switched by hand to admit every initiator: the next
// request on the target switches it back and ends the group's sessions, the
// granted mapping staying.
TEST(LioPromises, AGroupOpenedToEveryInitiatorByHandIsClosedAgain) {
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    const int lun = ExportLun(b, kTarget, w.backing("one.img"));
    b.mapHost(lun, kTarget, kA);
    b.finish();
    FakeConfigFs& c = w.configfs();
    c.write(Tpg(kTarget) + "/attrib/generate_node_acls", "1");
    std::vector<std::string> enables;
    c.hook = [&](const std::string& op, const std::string& path) {
        if (op == "write" && path == Tpg(kTarget) + "/enable")
            enables.push_back(c.read(path));
    };

    LioBackend& next = w.client();
    next.mapHost(lun, kTarget, kA);

    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
    EXPECT_EQ(enables.size(), 2u);  // disabled, then enabled again
    EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "1");
    EXPECT_TRUE(Mapped(w, kA, lun));
    EXPECT_NE(w.log().find("admits every initiator"), std::string::npos) << w.log();
}

TEST(LioPromises, PartialRemovalByHandIsRepairedOrTheListingFails) {
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    std::string serial;
    const int lun = ExportLun(b, kTarget, w.backing("one.img"), &serial);
    b.mapHost(lun, kTarget, kA);
    b.finish();
    FakeConfigFs& c = w.configfs();
    const auto removeByHand = [&] {
        const std::string mapped = liofix::Mapped(kTarget, kA, lun);
        const std::string tpgLun = Tpg(kTarget) + "/lun/lun_" + std::to_string(lun);
        c.unlink(mapped + "/ksso");
        c.removeDir(mapped);
        c.unlink(tpgLun + "/ksso");
        c.removeDir(tpgLun);
    };

    removeByHand();
    LioBackend& lister = w.client();
    EXPECT_EQ(Listing(lister).size(), 1u);
    EXPECT_TRUE(Mapped(w, kA, lun));
    EXPECT_EQ(c.linkTarget(Tpg(kTarget) + "/lun/lun_1/ksso"),
              "target/core/fileio_4096/ksso-" + serial);
    EXPECT_NE(w.log().find("making LUN 1"), std::string::npos);

    removeByHand();
    LioBackend& mapper = w.client();
    mapper.mapHost(lun, kTarget, kA);
    EXPECT_TRUE(Mapped(w, kA, lun));

    // Its backing replaced meanwhile: not made again from other data.
    removeByHand();
    std::filesystem::rename(w.backing("other.img"), w.dir() + "/one.img");
    LioBackend& late = w.client();
    try {
        Listing(late);
        FAIL() << "a grant the kernel does not serve was listed";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kNotFound);
        EXPECT_NE(std::string(f.what()).find("does not serve every grant"), std::string::npos);
    }
    EXPECT_FALSE(Mapped(w, kA, lun));
}

// What another tool put into one of our targets: it is never deleted nor
// added to; our own LUNs and grants go one by one and the target stays.
struct ForeignCase {
    const char* name;
    std::function<void(FakeConfigFs&)> add;
    std::vector<std::string> survivors;  // paths that must stay
    const char* named;                   // in the warning
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.name;
}

class LioForeign : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(LioForeign, OnlyOurPiecesGoAndTheTargetStays) {
    const ForeignCase& fc = GetParam();
    LioWorld w;
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    std::string serial;
    const int lun = ExportLun(b, kTarget, w.backing("one.img"), &serial);
    b.mapHost(lun, kTarget, kA);
    b.finish();
    fc.add(w.configfs());

    LioBackend& other = w.client();
    for (const auto& extend : std::vector<std::function<void()>>{
             [&] { ExportLun(other, kTarget, w.backing("two.img")); },
             [&] { other.mapHost(lun, kTarget, kB); },
             [&] { other.remapHost(lun, kTarget, kA, kB); }}) {
        try {
            extend();
            ADD_FAILURE() << "a target holding foreign pieces was added to";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), kNotManaged) << f.what();
        }
    }
    EXPECT_FALSE(w.configfs().exists(Tpg(kTarget) + "/acls/" + kB));
    EXPECT_TRUE(Mapped(w, kA, lun));

    // The unmap road: grant, LUN, target; each answers.
    other.unmapHost(lun, kTarget, kA);
    EXPECT_FALSE(Mapped(w, kA, lun));
    other.deleteLun(kTarget, lun);
    other.deleteTarget(kTarget);
    FakeConfigFs& c = w.configfs();
    EXPECT_FALSE(c.exists(Tpg(kTarget) + "/lun/lun_1"));
    EXPECT_FALSE(c.exists("target/core/fileio_4096/ksso-" + serial));
    EXPECT_FALSE(c.exists(Tpg(kTarget) + "/acls/" + kA));
    EXPECT_TRUE(c.exists("target/iscsi/" + kTarget));
    for (const std::string& p : fc.survivors)
        EXPECT_TRUE(c.exists(p)) << p;
    EXPECT_TRUE(Listing(other).empty());
    const std::string log = w.log();
    EXPECT_NE(log.find("left the target '" + kTarget + "'"), std::string::npos) << log;
    EXPECT_NE(log.find(fc.named), std::string::npos) << log;
}

// A target on our name that we keep no record of (another tool's, or
// another state directory's) is taken over only when it holds nothing.
TEST(LioPromises, TargetOnOurNameHoldingAnythingIsNotTakenOver) {
    for (const std::string& piece :
         std::vector<std::string>{"tpgt_1/lun/lun_3", "tpgt_1/acls/" + kC, "tpgt_2"}) {
        SCOPED_TRACE(piece);
        LioWorld w;
        LioBackend& b = w.client();
        b.startService();
        FakeConfigFs& c = w.configfs();
        c.makeDir("target/iscsi/" + kTarget);
        c.makeDir(Tpg(kTarget));
        c.makeDir("target/iscsi/" + kTarget + "/" + piece);
        const std::set<std::string> before = c.Tree();
        try {
            b.addTarget(kTarget, "");
            ADD_FAILURE() << "taken over";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), ksso::scsitarget::kExists) << f.what();
        }
        EXPECT_THROW(b.deleteTarget(kTarget), Failure);
        EXPECT_EQ(c.Tree(), before);
    }
}

void HandLun(FakeConfigFs& c) {
    c.makeDir("target/core/fileio_0");
    c.makeDir("target/core/fileio_0/admin");
    c.makeDir(Tpg(kTarget) + "/lun/lun_2");
    c.link("target/core/fileio_0/admin", Tpg(kTarget) + "/lun/lun_2/admin");
    // Its own initiator, mapped to it alone.
    c.makeDir(Tpg(kTarget) + "/acls/" + kC);
    c.makeDir(liofix::Mapped(kTarget, kC, 2));
    c.link(Tpg(kTarget) + "/lun/lun_2", liofix::Mapped(kTarget, kC, 2) + "/x");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, LioForeign,
    ::testing::Values(
        ForeignCase{"HandMadeLunAndItsAcl",
                    HandLun,
                    {Tpg(kTarget) + "/lun/lun_2/admin", liofix::Mapped(kTarget, kC, 2) + "/x",
                     "target/core/fileio_0/admin"},
                    "LUN 2 (storage object 'target/core/fileio_0/admin')"},
        ForeignCase{"OtherPortalGroup",
                    [](FakeConfigFs& c) { c.makeDir("target/iscsi/" + kTarget + "/tpgt_2"); },
                    {"target/iscsi/" + kTarget + "/tpgt_2/enable"},
                    "the portal group 'tpgt_2'"}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

}  // namespace
