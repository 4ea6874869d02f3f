// What an administrator puts into tgt by hand is never ours to delete or to
// grant: against a real tgtd, with libiscsi reading what each initiator may.
// Two of our targets are exported to the mount host A; then a LUN and an
// ACL entry are added by hand to one of them, or another target is put on
// its tid carrying its mark, or our two names are made again crossed on each
// other's tids, between two calls or between two requests of one call. Each
// case then unmaps or maps as the mappers do. The administrator's LUN and
// ACL entry survive, our own LUN and grant go, and nobody is granted on a
// target we did not make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "tgtd_fixture.h"

using tgtfix::Has;
using tgtfix::HwProps;

namespace {

const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kB = "iqn.2026-12.com.example:mount-b";
const std::string kAdmin = "iqn.2026-12.com.example:admins-own";
const std::string kT = "iqn.2026-12.com.example.scsiserver:ks.snap.71";
const std::string kU = "iqn.2026-12.com.example.scsiserver:ks.snap.72";
const std::string kForeign = "iqn.2026-12.com.example:admins-target";

class TgtForeign;

struct Case {
    const char* name;
    // The hand-made change comes between two requests of one connection
    // (after a first request has listed tgt), else between two calls.
    bool withinOneCall;
    // The service start lists tgt whole, else it goes by the marks.
    bool listedWhole;
    std::function<void(TgtForeign&)> byHand;
    std::function<void(TgtForeign&, KsScsiSrvClient&)> requests;
    std::function<void(TgtForeign&)> check;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TgtForeign : public tgtfix::TgtEnv, public testing::WithParamInterface<Case> {
public:
    using TgtEnv::connect;
    using TgtEnv::createLun;
    using TgtEnv::deleteLun;
    using TgtEnv::deleteTarget;
    using TgtEnv::inquires;
    using TgtEnv::mapHost;
    using TgtEnv::readsCapacity;
    using TgtEnv::sees;
    using TgtEnv::tgtd_;
    using TgtEnv::unmapHost;

    // tgt's show of that one target; empty when tgt lacks it.
    std::string section(const std::string& name) const {
        const std::string shown = tgtd_.show();
        const size_t at = shown.find(": " + name + "\n");
        if (at == std::string::npos)
            return std::string();
        const size_t from = shown.rfind("Target ", at);
        const size_t to = shown.find("\nTarget ", at);
        return shown.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    // The tid tgt shows the target on, as a string; empty when none.
    std::string tidOf(const std::string& name) const {
        const std::string shown = tgtd_.show();
        const size_t at = shown.find(": " + name + "\n");
        if (at == std::string::npos)
            return std::string();
        const size_t from = shown.rfind("Target ", at) + 7;
        return shown.substr(from, at - from);
    }
    // The target's nop_count: what our mark set there.
    std::string nopCount(const std::string& tid) const {
        const std::string text =
            tgtfix::RunTool({tgtfix::kTgtadm, "-C", std::to_string(tgtd_.control()), "--lld",
                             "iscsi", "--op", "show", "--mode", "target", "--tid", tid})
                .out;
        const size_t at = text.find("nop_count=");
        EXPECT_NE(at, std::string::npos) << text;
        return text.substr(at + 10, text.find('\n', at) - at - 10);
    }
    void byHand(const std::vector<std::string>& args) {
        ASSERT_TRUE(tgtd_.tgtadm(args)) << testing::PrintToString(args);
    }
    void addLun(const std::string& tid, int lun, const std::string& path) {
        byHand({"--op", "new", "--mode", "logicalunit", "--tid", tid, "--lun", std::to_string(lun),
                "-b", path});
    }
    void bind(const std::string& tid, const std::string& initiator) {
        byHand({"--op", "bind", "--mode", "target", "--tid", tid, "-Q", initiator});
    }
    void setNopCount(const std::string& tid, const std::string& value) {
        byHand(
            {"--op", "update", "--mode", "target", "--tid", tid, "-n", "nop_count", "-v", value});
    }
    void deleteByHand(const std::string& tid) {
        byHand({"--op", "delete", "--force", "--mode", "target", "--tid", tid});
    }
    // Made by hand on that tid, with one LUN and a serial of its choosing.
    void makeByHand(const std::string& tid, const std::string& name, const std::string& path,
                    const std::string& serial = "") {
        byHand({"--op", "new", "--mode", "target", "--tid", tid, "-T", name});
        addLun(tid, 1, path);
        if (!serial.empty())
            byHand({"--op", "update", "--mode", "logicalunit", "--tid", tid, "--lun", "1",
                    "--params", "scsi_sn=" + serial});
    }
    // The mappers' unmap of one record: grant, LUN, then target.
    void unmapAll(KsScsiSrvClient& c, const std::string& target) {
        EXPECT_OK(unmapHost(c, 1, target, kA));
        EXPECT_OK(deleteLun(c, 1, target));
        EXPECT_OK(deleteTarget(c, target));
    }
    void ageLastFullListing(int seconds) {
        ksso::scsitarget::RecordStore store(stateDir());
        auto last = store.lastFullListing();
        ASSERT_TRUE(last.has_value());
        last->bootSeconds -= seconds;
        store.setLastFullListing(*last);
    }

    std::string ours, admins;
    std::string serialT, serialU;
    std::string tidT, tidU;
    std::string before;  // tgt's show after the hand-made change
    std::string foreignBefore;
};

TEST_P(TgtForeign, WhatIsNotOursStaysAndNothingOfOursReachesIt) {
    const Case& c = GetParam();
    ours = image("ours.img");
    admins = image("admins.img");
    {
        KsScsiSrvClient first;
        connect(first);
        exportFile(first, kT, ours, kA, &serialT);
        exportFile(first, kU, ours, kA, &serialU);
    }
    tidT = tidOf(kT);
    tidU = tidOf(kU);
    ASSERT_FALSE(tidT.empty());
    KsScsiSrvClient client;
    if (c.withinOneCall) {
        connect(client);
        EXPECT_OK(mapHost(client, 1, kT, kA));  // granted already: a look, no change
    }
    c.byHand(*this);
    before = tgtd_.show();
    foreignBefore = section(kForeign);
    if (!c.withinOneCall) {
        if (c.listedWhole)
            ageLastFullListing(61);
        ASSERT_OK(client.Initialize("storage-a", "RAZiruda", 1));
        start(client);  // may report what is not ours
    }
    c.requests(*this, client);
    c.check(*this);
    // A later call leaves what is not ours as it is (it may restore ours).
    const std::string foreignAfter = section(kForeign);
    const std::string adminsLunAfter = section(kT).find(admins) != std::string::npos ? "y" : "n";
    {
        KsScsiSrvClient later;
        ASSERT_OK(later.Initialize("storage-a", "RAZiruda", 1));
        start(later);
    }
    EXPECT_EQ(section(kForeign), foreignAfter);
    EXPECT_EQ(section(kT).find(admins) != std::string::npos ? "y" : "n", adminsLunAfter);
}

// The administrator's LUN 2 and ACL entry in our target survive the unmap;
// our LUN 1 and A's grant go. While our LUN is there the hand-bound entry
// reaches our data and is withdrawn; bound again afterwards, it reads the
// administrator's LUN alone.
void AdminsLunAndEntry(TgtForeign& w) {
    w.addLun(w.tidT, 2, w.admins);
    w.bind(w.tidT, kAdmin);
}
void UnmapT(TgtForeign& w, KsScsiSrvClient& c) {
    w.unmapAll(c, kT);
}
void OurLunGoesTheAdminsStays(TgtForeign& w) {
    const std::string t = w.section(kT);
    EXPECT_TRUE(Has(t, "Target " + w.tidT + ": " + kT + "\n")) << t;
    EXPECT_TRUE(Has(t, w.admins)) << t;
    EXPECT_FALSE(Has(t, w.ours)) << t;
    EXPECT_FALSE(Has(t, kA)) << t;
    EXPECT_FALSE(w.inquires(kA, kT, 1));
    EXPECT_FALSE(w.inquires(kA, kT, 2));
    w.bind(w.tidT, kAdmin);
    EXPECT_TRUE(w.readsCapacity(kAdmin, kT, 2));
    EXPECT_FALSE(w.inquires(kAdmin, kT, 1));
    EXPECT_TRUE(w.readsCapacity(kA, kU, 1));  // the other export is untouched
}

// A map for a second host finds a LUN it did not make in the target: it
// adds neither a LUN nor a grant, and deletes nothing.
void AdminsLun(TgtForeign& w) {
    w.addLun(w.tidT, 2, w.admins);
}
void MapTForB(TgtForeign& w, KsScsiSrvClient& c) {
    std::string serial;
    int lun = -1;
    CLmError e = w.createLun(c, kT, KsScsiServer::BStorHwSnap, HwProps(kT, w.ours), serial, lun);
    EXPECT_EQ(e.Code(), ksso::scsitarget::kNotManaged) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "LUN 2")) << e.AsString();
    e = w.mapHost(c, 1, kT, kB);
    EXPECT_EQ(e.Code(), ksso::scsitarget::kNotManaged) << e.AsString();
}
void NothingAddedNothingDeleted(TgtForeign& w) {
    EXPECT_EQ(w.tgtd_.show(), w.before);
    EXPECT_FALSE(w.sees(kB, kT));
    EXPECT_TRUE(w.readsCapacity(kA, kT, 1));  // A's grant of our LUN stands
}

// Another target on our tid, carrying our mark's value.
void ForeignOnOurTidWithOurMark(TgtForeign& w) {
    const std::string mark = w.nopCount(w.tidT);
    w.deleteByHand(w.tidT);
    w.makeByHand(w.tidT, kForeign, w.admins);
    w.setNopCount(w.tidT, mark);
    w.bind(w.tidT, kAdmin);
}
// tgt may get our target back on another tid: the service start restores
// what the records hold and tgt lacks.
void ForeignUntouched(TgtForeign& w) {
    EXPECT_EQ(w.section(kForeign), w.foreignBefore);
    EXPECT_TRUE(w.readsCapacity(kAdmin, kForeign, 1));
    EXPECT_FALSE(w.sees(kA, kForeign));
    EXPECT_FALSE(w.sees(kB, kForeign));
    EXPECT_TRUE(w.readsCapacity(kA, kU, 1));
}
void MapTAgainForB(TgtForeign& w, KsScsiSrvClient& c) {
    std::string serial;
    int lun = -1;
    EXPECT_TRUE(
        w.createLun(c, kT, KsScsiServer::BStorHwSnap, HwProps(kT, w.ours), serial, lun).IsError());
    EXPECT_TRUE(w.mapHost(c, 1, kT, kB).IsError());
}

// Our two names made again crossed, each with our LUN, serial and grant,
// and each tid carrying the other's mark.
void Crossed(TgtForeign& w) {
    const std::string markT = w.nopCount(w.tidT);
    const std::string markU = w.nopCount(w.tidU);
    w.deleteByHand(w.tidT);
    w.deleteByHand(w.tidU);
    w.makeByHand(w.tidT, kU, w.ours, w.serialU);
    w.makeByHand(w.tidU, kT, w.ours, w.serialT);
    w.setNopCount(w.tidT, markT);
    w.setNopCount(w.tidU, markU);
    w.bind(w.tidT, kA);
    w.bind(w.tidU, kA);
}
void TGoesUStays(TgtForeign& w) {
    const std::string shown = w.tgtd_.show();
    EXPECT_FALSE(Has(shown, kT + "\n")) << shown;
    EXPECT_TRUE(Has(shown, "Target " + w.tidT + ": " + kU + "\n")) << shown;
    EXPECT_TRUE(w.readsCapacity(kA, kU, 1));
    EXPECT_FALSE(w.sees(kA, kT));
}

// Between two requests of one call: another target on our tid with our
// mark, whose ACL does not hold A; and a LUN added into our target.
void ForeignOnOurTidWithOurMarkNoBind(TgtForeign& w) {
    const std::string mark = w.nopCount(w.tidT);
    w.deleteByHand(w.tidT);
    w.makeByHand(w.tidT, kForeign, w.admins);
    w.setNopCount(w.tidT, mark);
}
void ForeignUntouchedUnread(TgtForeign& w) {
    EXPECT_EQ(w.section(kForeign), w.foreignBefore);
    EXPECT_FALSE(w.sees(kA, kForeign));
    EXPECT_TRUE(w.readsCapacity(kA, kU, 1));
}

// The administrator adds a LUN and a name once our LUN is gone, between an
// unmap that stopped before its DeleteTarget and its repetition in the next
// call: nothing of ours is left for that access to reach, so it stays, and
// the target is left to the administrator.
void Nothing(TgtForeign&) {}
void UnmapTStoppedThenAdminAdds(TgtForeign& w, KsScsiSrvClient& c) {
    EXPECT_OK(w.unmapHost(c, 1, kT, kA));
    EXPECT_OK(w.deleteLun(c, 1, kT));
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));  // the call ends there
    AdminsLunAndEntry(w);
    w.connect(c);
    w.unmapAll(c, kT);
}
void TheAdminsLunAndEntryStay(TgtForeign& w) {
    const std::string t = w.section(kT);
    EXPECT_TRUE(Has(t, w.admins)) << t;
    EXPECT_FALSE(Has(t, w.ours)) << t;
    EXPECT_TRUE(w.readsCapacity(kAdmin, kT, 2));  // not bound again: it stayed
    EXPECT_FALSE(w.sees(kA, kT));
    EXPECT_TRUE(w.readsCapacity(kA, kU, 1));
}

const Case kCases[] = {
    {"HandLunAndEntryUnmappedByTheMarks", false, false, AdminsLunAndEntry, UnmapT,
     OurLunGoesTheAdminsStays},
    {"HandLunAndEntryUnmappedAfterAFullListing", false, true, AdminsLunAndEntry, UnmapT,
     OurLunGoesTheAdminsStays},
    {"HandLunThenAMapForAnotherHost", false, false, AdminsLun, MapTForB,
     NothingAddedNothingDeleted},
    {"HandLunBetweenTwoRequestsThenAMapForAnotherHost", true, false, AdminsLun, MapTForB,
     NothingAddedNothingDeleted},
    {"ForeignTargetOnOurTidWithOurMarkUnmapped", false, false, ForeignOnOurTidWithOurMark, UnmapT,
     ForeignUntouched},
    {"ForeignTargetOnOurTidWithOurMarkMapped", false, false, ForeignOnOurTidWithOurMark,
     MapTAgainForB, ForeignUntouched},
    {"OurNamesMadeAgainCrossedUnmapped", false, false, Crossed, UnmapT, TGoesUStays},
    {"HandLunAndEntryAfterOurLunWentAndTheUnmapRepeated", false, false, Nothing,
     UnmapTStoppedThenAdminAdds, TheAdminsLunAndEntryStay},
    {"ForeignTargetOnOurTidBetweenTwoRequestsUnmapped", true, false,
     ForeignOnOurTidWithOurMarkNoBind, UnmapT, ForeignUntouchedUnread},
};

INSTANTIATE_TEST_SUITE_P(Cases, TgtForeign, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
