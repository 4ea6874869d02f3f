// Our portal group changed by hand: switched to admit every initiator, its
// portal removed, or disabled. The next request on the target puts it back
// as the record has it, and leaves what is someone else's.
#include <gtest/gtest.h>

#include "lio_support.h"

using namespace liofix;

namespace {

const std::string kTarget = "iqn.2026-12.com.example:hw.snap4";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";
const std::string kOurs = "0.0.0.0:3260";
const std::string kTheirs = "127.0.0.2:3260";  // a portal someone added

std::string Np(const std::string& portal) {
    return Tpg(kTarget) + "/np/" + portal;
}

struct Exported {
    int lun;
    std::string serial;
};

Exported Grant(LioWorld& w, const std::string& initiator) {
    LioBackend& b = w.client();
    b.startService();
    b.addTarget(kTarget, "");
    Exported e;
    e.lun = ExportLun(b, kTarget, w.backing("one.img"), &e.serial);
    b.mapHost(e.lun, kTarget, initiator);
    b.finish();
    return e;
}

// The kernel keeps an ACL it generated while the group admitted everyone
// past its session, unseen in configfs, until the group goes: the group is
// disabled, emptied, removed and made again with its portals (someone else's
// too), LUNs and mappings (a CHAP one with its account); a mapping no grant
// justifies is not brought back.
TEST(LioGroup, OpenedToEveryInitiatorItIsMadeAnewWithWhatItServed) {
    LioWorld w;
    w.setChap("[client 1]\ninitiator_iqn = " + kA + "\nuser = host-a\nsecret = secret-of-a-0123\n");
    const Exported e = Grant(w, kA);
    FakeConfigFs& c = w.configfs();
    c.makeDir(Np(kTheirs));
    c.write(Tpg(kTarget) + "/attrib/generate_node_acls", "1");
    c.write(Tpg(kTarget) + "/attrib/cache_dynamic_acls", "1");  // as the kernel does then
    // A mapping by hand, which goes as it would without the switch.
    c.makeDir(Tpg(kTarget) + "/acls/" + kB);
    c.makeDir(liofix::Mapped(kTarget, kB, e.lun));
    c.link(Tpg(kTarget) + "/lun/lun_" + std::to_string(e.lun),
           liofix::Mapped(kTarget, kB, e.lun) + "/x");
    std::vector<std::string> steps;
    c.hook = [&](const std::string& op, const std::string& path) {
        if (path != Tpg(kTarget))
            return;
        steps.push_back(op);
        if (op == "rmdir") {
            EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "0");
            EXPECT_TRUE(c.subdirs(Tpg(kTarget) + "/acls").empty());
        }
    };

    LioBackend& next = w.client();
    next.mapHost(e.lun, kTarget, kA);

    EXPECT_EQ(steps, (std::vector<std::string>{"rmdir", "mkdir"}));
    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/cache_dynamic_acls"), "0");
    EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "1");
    EXPECT_TRUE(c.isDir(Np(kOurs)));
    EXPECT_TRUE(c.isDir(Np(kTheirs)));
    EXPECT_EQ(c.linkTarget(Tpg(kTarget) + "/lun/lun_" + std::to_string(e.lun) + "/ksso"),
              "target/core/fileio_4096/ksso-" + e.serial);
    EXPECT_TRUE(c.exists(liofix::Mapped(kTarget, kA, e.lun) + "/ksso"));
    EXPECT_EQ(c.read(Tpg(kTarget) + "/acls/" + kA + "/auth/userid"), "host-a");
    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/authentication"), "1");
    EXPECT_FALSE(c.exists(Tpg(kTarget) + "/acls/" + kB));
    EXPECT_NE(
        w.log().find("the access of '" + kB + "' to LUN 1 of '" + kTarget + "' is not made again"),
        std::string::npos);
    EXPECT_NE(w.log().find("the group is made anew with its portals, LUNs and grants"),
              std::string::npos)
        << w.log();
}

// The request that makes the group anew stopped dead before any one of its
// changes: the old group is gone, or it still admits all, so that the next
// request makes it anew; that one ends with the group closed, served on our
// portal and enabled, and the grant mapped.
TEST(LioGroup, MadeAnewByARequestThatDiesTheNextOneFinishesIt) {
    size_t changes = 0;
    for (size_t k = 0;; ++k) {
        SCOPED_TRACE("dies before change " + std::to_string(k));
        LioWorld w;
        const Exported e = Grant(w, kA);
        FakeConfigFs& c = w.configfs();
        c.write(Tpg(kTarget) + "/attrib/generate_node_acls", "1");
        size_t seen = 0;
        bool gone = false;  // the old group, and what the kernel kept in it
        c.hook = [&](const std::string& op, const std::string& path) {
            if (seen++ == k)
                throw Crash{};
            gone = gone || (op == "rmdir" && path == Tpg(kTarget));
        };
        LioBackend& dying = w.client();
        bool died = false;
        try {
            dying.mapHost(e.lun, kTarget, kA);
        } catch (const Crash&) {
            died = true;
        }
        c.hook = nullptr;
        if (!died) {
            changes = k;
            break;
        }
        w.kill(dying);
        // Until the old group is gone, its switch tells the next request to
        // remake it.
        EXPECT_TRUE(gone || c.read(Tpg(kTarget) + "/attrib/generate_node_acls") == "1");
        LioBackend& next = w.client();
        next.mapHost(e.lun, kTarget, kA);
        EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
        EXPECT_TRUE(c.isDir(Np(kOurs)));
        EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "1");
        EXPECT_TRUE(c.exists(liofix::Mapped(kTarget, kA, e.lun) + "/ksso"));
    }
    EXPECT_GT(changes, 8u);  // every change of the remaking was a place to die
}

// A LUN another tool put into the group would go with it: the group stays,
// closed, and the warning says what stays open and what to do.
TEST(LioGroup, OpenedToEveryInitiatorWithAForeignLunItIsClosedInPlace) {
    LioWorld w;
    const Exported e = Grant(w, kA);
    FakeConfigFs& c = w.configfs();
    c.makeDir("target/core/fileio_0");
    c.makeDir("target/core/fileio_0/admin");
    c.makeDir(Tpg(kTarget) + "/lun/lun_2");
    c.link("target/core/fileio_0/admin", Tpg(kTarget) + "/lun/lun_2/admin");
    c.write(Tpg(kTarget) + "/attrib/generate_node_acls", "1");
    bool removed = false;
    c.hook = [&](const std::string& op, const std::string& path) {
        removed = removed || (op == "rmdir" && path == Tpg(kTarget));
    };

    LioBackend& next = w.client();
    try {
        next.deleteLun(kTarget, 200);  // any request on the target settles it
    } catch (const Failure&) {
        // no such LUN
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
    EXPECT_EQ(c.linkTarget(Tpg(kTarget) + "/lun/lun_2/admin"), "target/core/fileio_0/admin");
    EXPECT_NE(w.log().find("it cannot be made anew, since it serves LUN 2"), std::string::npos)
        << w.log();
    EXPECT_NE(w.log().find("keeps the ACL the kernel generated for it"), std::string::npos);

    // As the warning advises: the foreign LUN dealt with, the group removed
    // by hand; the next request makes it again with our LUN and its grant.
    c.hook = nullptr;
    const std::string ours = Tpg(kTarget) + "/lun/lun_" + std::to_string(e.lun);
    const std::string mapped = liofix::Mapped(kTarget, kA, e.lun);
    for (const std::string& lun : {ours, Tpg(kTarget) + "/lun/lun_2"})
        for (const std::string& link : c.links(lun))
            c.unlink(lun + "/" + link);
    for (const std::string& link : c.links(mapped))
        c.unlink(mapped + "/" + link);
    for (const std::string& dir : {mapped, Tpg(kTarget) + "/acls/" + kA, ours,
                                   Tpg(kTarget) + "/lun/lun_2", Np(kOurs), Tpg(kTarget)})
        c.removeDir(dir);
    ASSERT_FALSE(c.isDir(Tpg(kTarget)));
    LioBackend& after = w.client();
    after.mapHost(e.lun, kTarget, kA);
    EXPECT_TRUE(c.isDir(Np(kOurs)));
    EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "1");
    EXPECT_EQ(c.read(Tpg(kTarget) + "/attrib/generate_node_acls"), "0");
    EXPECT_EQ(c.linkTarget(ours + "/ksso"), "target/core/fileio_4096/ksso-" + e.serial);
    EXPECT_TRUE(c.exists(mapped + "/ksso"));
}

// Without our portal, or disabled, the group lets no granted initiator in:
// the next request makes the portal again and enables the group, with a
// warning each; a portal someone else added stays. A LUN listing (a re-map
// that finds its LUN granted) never lists such a grant as served: it puts
// the group back first.
TEST(LioGroup, OurPortalRemovedOrTheGroupDisabledByHandIsPutBack) {
    struct Case {
        const char* name;
        bool removePortal, disable, byListing;
    };
    for (const Case& k : {Case{"portal removed", true, false, false},
                          Case{"disabled", false, true, false}, Case{"both", true, true, false},
                          Case{"portal removed, then a listing", true, false, true},
                          Case{"disabled, then a listing", false, true, true}}) {
        SCOPED_TRACE(k.name);
        LioWorld w;
        const Exported e = Grant(w, kA);
        FakeConfigFs& c = w.configfs();
        c.makeDir(Np(kTheirs));
        if (k.removePortal)
            c.removeDir(Np(kOurs));
        if (k.disable)
            c.write(Tpg(kTarget) + "/enable", "0");

        LioBackend& next = w.client();
        if (k.byListing)
            EXPECT_EQ(next.listLuns("llt", " -h storage-a -llt -ti " + kTarget),
                      std::vector<std::string>{e.serial + "#" + kA + "#" + std::to_string(e.lun)});
        else
            next.mapHost(e.lun, kTarget, kA);

        EXPECT_TRUE(c.isDir(Np(kOurs)));
        EXPECT_TRUE(c.isDir(Np(kTheirs)));
        EXPECT_EQ(c.read(Tpg(kTarget) + "/enable"), "1");
        EXPECT_TRUE(c.exists(liofix::Mapped(kTarget, kA, e.lun) + "/ksso"));
        const std::string log = w.log();
        EXPECT_EQ(log.find("has no portal on '" + kOurs + "'") != std::string::npos, k.removePortal)
            << log;
        EXPECT_EQ(log.find("is disabled (enable is 0") != std::string::npos, k.disable) << log;
    }
}

// A portal the kernel refuses to make (its address taken, say): the request
// fails with the kernel's words instead of answering for a grant nobody can
// reach.
TEST(LioGroup, APortalThatCannotBeMadeAgainFailsTheRequest) {
    LioWorld w;
    const Exported e = Grant(w, kA);
    FakeConfigFs& c = w.configfs();
    c.removeDir(Np(kOurs));
    c.hook = [&](const std::string& op, const std::string& path) {
        if (op == "mkdir" && path == Np(kOurs))
            throw Failure(ksso::scsitarget::kTgtRefused, "mkdir np: Address already in use");
    };
    LioBackend& next = w.client();
    try {
        next.mapHost(e.lun, kTarget, kA);
        ADD_FAILURE() << "answered although no initiator can log in";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("Address already in use"), std::string::npos);
    }
    EXPECT_NE(w.log().find("has no portal on"), std::string::npos);
}

}  // namespace
