// The service client against a real tgtd on loopback: each request checked
// against tgt's own view and, for access, against a real initiator.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "tgtd_fixture.h"

using namespace ksso::scsitarget;
using tgtfix::DevProps;
using tgtfix::Has;
using tgtfix::HwProps;
using tgtfix::TgtEnv;

namespace {

const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kB = "iqn.2026-12.com.example:mount-b";
const std::string kC = "iqn.2026-12.com.example:mount-c";

class TgtClient : public TgtEnv {
protected:
    // A tgtadm that writes each of its runs to a file, then does the work.
    std::string countingTgtadm() {
        const std::string script = root_ + "/tgtadm-counting";
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << root_ << "/tgtadm.runs\nexec "
                              << tgtfix::kTgtadm << " \"$@\"\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    int runs() {
        std::ifstream in(root_ + "/tgtadm.runs");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
};

TEST_F(TgtClient, InitializeChecksTheServiceAndTgtadm) {
    KsScsiSrvClient c;
    CLmError e = c.Initialize("storage-a", "Other", 1);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "RAZiruda")) << e.AsString();
    // Not connected: requests are refused, and tgt is not asked.
    e = addTarget(c, "iqn.2026-12.com.example:t1");
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "not connected")) << e.AsString();

    writeRegistry("", root_ + "/no-such-tgtadm");
    e = c.Initialize("storage-a", "RAZiruda", 1);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "no-such-tgtadm")) << e.AsString();
    EXPECT_EQ(tgtd_.show(), "");
    // A connection that never started made no request: none is left to end.
    EXPECT_OK(c.EndRequests());
    KsScsiSrvClient never;
    EXPECT_OK(never.EndRequests());
}

// After a service start that failed before it could list tgt, a new target
// is placed by a listing, not by the remembered tid hint: nothing is acted
// on before a listing has worked.
TEST_F(TgtClient, AfterAFailedStartANewTargetIsPlacedByAListing) {
    {
        KsScsiSrvClient first;
        connect(first);  // makes the state directory
    }
    {
        RecordStore store(stateDir());
        RecordStore::Lock held = store.lock(std::chrono::milliseconds(1000));
        store.setTidHint(6);
    }
    // tgtd does not answer at the start, and is back for the request.
    KsScsiSrvClient c;
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
    tgtd_.stop();
    EXPECT_TRUE(start(c).IsError());
    std::string why;
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
    const std::string t = "iqn.2026-12.com.example:after-failed-start";
    EXPECT_OK(addTarget(c, t));
    EXPECT_TRUE(Has(tgtd_.show(), "Target 1: " + t + "\n")) << tgtd_.show();
}

TEST_F(TgtClient, StartFailsClearlyWhenTgtdCannotBeHad) {
    tgtd_.stop();
    struct Case {
        std::string settings;
        std::string mention;
    };
    const std::vector<Case> cases = {
        {"", "sTgtdCommand is empty"},
        {"sTgtdCommand = /bin/false\n", "exit code 1"},
        {"sTgtdCommand = " + root_ + "/no-such-tgtd\n", "cannot be run"},
        {"sTgtdCommand = /bin/true\nnTgtdStartWaitMs = 200\n", "did not answer within 200 ms"},
        {"sTgtdCommand = /bin/sleep 5\nnTgtdStartWaitMs = 200\n", "did not return within 200 ms"},
    };
    for (const Case& c : cases) {
        writeRegistry(c.settings);
        KsScsiSrvClient client;
        ASSERT_OK(client.Initialize("storage-a", "RAZiruda", 1));
        auto start = std::chrono::steady_clock::now();
        CLmError e = client.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(e.IsError()) << c.settings;
        EXPECT_TRUE(Has(e.AsString(), c.mention)) << e.AsString();
    }
}

TEST_F(TgtClient, AHangingTgtadmIsEndedByTheTimeLimit) {
    const std::string hang = root_ + "/tgtadm-hangs";
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
    ::chmod(hang.c_str(), 0755);
    writeRegistry("nTgtadmTimeoutMs = 300\n", hang);
    KsScsiSrvClient c;
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
    auto start = std::chrono::steady_clock::now();
    CLmError e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
    EXPECT_EQ(e.Code(), kTimedOut) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "did not finish within 300 ms")) << e.AsString();
    e = deleteTarget(c, "iqn.2026-12.com.example:t1");
    EXPECT_EQ(e.Code(), kTimedOut) << e.AsString();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(TgtClient, DevSnapshotExportRoundTrip) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:ks.6f1c2e9a.0b3d";
    const std::string uuid = "6f1c2e9a-0b3d-4c5e-8f70-123456789abc";
    devSnap(uuid, 8);
    EXPECT_OK(addTarget(c, t));
    std::string serial;
    int lun = -1;
    EXPECT_OK(createLun(c, t, KsScsiServer::BStorDevSnap, DevProps(t, uuid), serial, lun));
    EXPECT_EQ(lun, 1);
    EXPECT_EQ(serial.size(), 36u);
    std::string show = tgtd_.show();
    EXPECT_TRUE(Has(show, ": " + t + "\n"));
    EXPECT_TRUE(Has(show, "SCSI SN: " + serial + "\n"));
    EXPECT_TRUE(Has(show, "SCSI ID: " + serial + "\n"));
    EXPECT_TRUE(Has(show, "Backing store path: " + devSnapDir() + "/" + uuid + "\n"));
    EXPECT_FALSE(sees(kA, t));  // no ACL yet: invisible
    EXPECT_EQ(listLuns(c, t), std::vector<std::string>{serial + "##1"});

    EXPECT_OK(mapHost(c, lun, t, kA));
    EXPECT_TRUE(Has(tgtd_.show(), "ACL information:\n        " + kA + "\n"));
    EXPECT_TRUE(sees(kA, t));
    EXPECT_TRUE(readsCapacity(kA, t, lun));
    EXPECT_FALSE(sees(kB, t));
    EXPECT_FALSE(readsCapacity(kB, t, lun));
    EXPECT_EQ(listLuns(c, t), std::vector<std::string>{serial + "#" + kA + "#1"});
    EXPECT_OK(mapHost(c, lun, t, kA));  // granted already

    EXPECT_OK(unmapHost(c, lun, t, kA));
    EXPECT_FALSE(Has(tgtd_.show(), kA));
    EXPECT_FALSE(sees(kA, t));
    EXPECT_EQ(listLuns(c, t), std::vector<std::string>{serial + "##1"});
    EXPECT_OK(deleteLun(c, lun, t));
    EXPECT_FALSE(Has(tgtd_.show(), serial));
    EXPECT_OK(deleteTarget(c, t));
    EXPECT_EQ(tgtd_.show(), "");
    EXPECT_TRUE(listLuns(c, t).empty());

    // Already gone: each step of an unmap that stopped half-way can finish.
    EXPECT_OK(unmapHost(c, lun, t, kA));
    EXPECT_OK(deleteLun(c, lun, t));
    EXPECT_OK(deleteLun(c, 0, t));  // tgt's controller, never ours
    EXPECT_OK(deleteTarget(c, t));
}

TEST_F(TgtClient, TargetsGetDistinctTidsAndSerials) {
    KsScsiSrvClient c;
    connect(c);
    const std::string p = image("p.img");
    std::string s1, s2;
    exportFile(c, "iqn.2026-12.com.example:t1", p, kA, &s1);
    exportFile(c, "iqn.2026-12.com.example:t2", p, kA, &s2);
    EXPECT_NE(s1, s2);
    std::string show = tgtd_.show();
    EXPECT_TRUE(Has(show, "Target 1: iqn.2026-12.com.example:t1\n"));
    EXPECT_TRUE(Has(show, "Target 2: iqn.2026-12.com.example:t2\n"));
    // Re-adding a recorded target that has a LUN is refused, tgt untouched.
    CLmError e = addTarget(c, "iqn.2026-12.com.example:t1");
    EXPECT_EQ(e.Code(), kExists) << e.AsString();
    EXPECT_EQ(tgtd_.show(), show);
}

TEST_F(TgtClient, AnEmptyTargetMayBeAddedAgain) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:t1";
    EXPECT_OK(addTarget(c, t));
    EXPECT_OK(addTarget(c, t));  // a retried map that stopped before its LUN
    // And one that an interrupted add left in tgt without a record.
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "target", "--tid", "7", "-T", "iqn.2026-12.com.example:left"}));
    EXPECT_OK(addTarget(c, "iqn.2026-12.com.example:left"));
    std::string serial;
    int lun = -1;
    EXPECT_OK(createLun(c, "iqn.2026-12.com.example:left", KsScsiServer::BStorHwSnap,
                        HwProps("iqn.2026-12.com.example:left", image("p.img")), serial, lun));
}

TEST_F(TgtClient, SameDataMayGoToASecondInitiatorOtherDataMayNot) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:ks.snap.42";
    const std::string p = image("p.img");
    const std::string q = image("q.img");
    const int lun1 = exportFile(c, t, p, kA);
    std::string serial2;
    int lun2 = -1;
    EXPECT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial2, lun2));
    EXPECT_EQ(lun2, 2);
    EXPECT_OK(mapHost(c, lun2, t, kB));
    EXPECT_TRUE(readsCapacity(kA, t, lun1));
    EXPECT_TRUE(readsCapacity(kB, t, lun2));
    EXPECT_EQ(listLuns(c, t).size(), 2u);

    // A LUN of other data would show at once to A and B, who hold no grant for it.
    const std::string before = tgtd_.show();
    std::string serial3;
    int lun3 = -1;
    CLmError e = createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, q), serial3, lun3);
    EXPECT_EQ(e.Code(), kWouldWidenAccess) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "nothing was changed")) << e.AsString();
    EXPECT_EQ(tgtd_.show(), before);
    EXPECT_EQ(lun3, -1);

    // Deleting the LUN A alone held takes A out of the target's ACL.
    EXPECT_OK(deleteLun(c, lun1, t));
    EXPECT_FALSE(sees(kA, t));
    EXPECT_TRUE(readsCapacity(kB, t, lun2));
}

TEST_F(TgtClient, RemapMovesTheGrantAndRevokingEndsLiveSessions) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:ks.dev.1";
    std::string serial;
    const int lun = exportFile(c, t, image("p.img", 16), kA, &serial);
    ASSERT_GT(startSession(kA, t, lun), 0);
    ASSERT_TRUE(waitForSession(kA, true));

    EXPECT_OK(remap(c, lun, t, kA, kB));
    // tgt ends no session on an unbind; the client does. Its connection is
    // closed at once; tgt lets the session go once commands in flight end.
    EXPECT_TRUE(waitForSession(kA, false)) << tgtd_.show();
    EXPECT_FALSE(readsCapacity(kA, t, lun));
    EXPECT_TRUE(readsCapacity(kB, t, lun));
    EXPECT_EQ(listLuns(c, t), std::vector<std::string>{serial + "#" + kB + "#1"});

    EXPECT_OK(remap(c, lun, t, kA, kB));  // moved already
    CLmError e = remap(c, lun, t, kC, kA);
    EXPECT_EQ(e.Code(), kNotFound) << e.AsString();
    EXPECT_FALSE(sees(kA, t));

    ASSERT_GT(startSession(kB, t, lun), 0);
    ASSERT_TRUE(waitForSession(kB, true));
    EXPECT_OK(unmapHost(c, lun, t, kB));
    EXPECT_TRUE(waitForSession(kB, false)) << tgtd_.show();
    EXPECT_FALSE(readsCapacity(kB, t, lun));
}

TEST_F(TgtClient, RefusedRequestsLeaveTgtAsItWas) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:t1";
    exportFile(c, t, image("p.img"), kA);
    image("a,b.img");
    devSnap("real-uuid");
    const std::string before = tgtd_.show();
    const std::string path = root_ + "/p.img";
    struct Case {
        const char* what;
        std::function<CLmError()> request;
        std::string mention;
    };
    std::string serial;
    int lun = -1;
    auto lunWith = [&](const std::string& target, int type, const std::string& props) {
        return createLun(c, target, static_cast<KsScsiServer::BStorType>(type), props, serial, lun);
    };
    const std::vector<Case> cases = {
        {"upper case", [&] { return addTarget(c, "iqn.2026-12.com.Example:t2"); }, "'E'"},
        {"comma", [&] { return addTarget(c, "iqn.2026-12.com.example:t2,x"); }, "','"},
        {"empty", [&] { return addTarget(c, ""); }, "empty"},
        {"too long", [&] { return addTarget(c, "iqn." + std::string(220, 'a')); }, "224 bytes"},
        {"path with comma", [&] { return lunWith(t, 2, HwProps(t, root_ + "/a,b.img")); }, "comma"},
        {"missing path", [&] { return lunWith(t, 2, HwProps(t, root_ + "/none.img")); },
         "No such file"},
        {"uuid with ..", [&] { return lunWith(t, 3, DevProps(t, "..")); }, "'..'"},
        {"uuid with /", [&] { return lunWith(t, 3, DevProps(t, "x/real-uuid")); }, "'/'"},
        {"other target in -ti",
         [&] { return lunWith(t, 2, HwProps("iqn.2026-12.com.example:t9", path)); },
         "names the target"},
        {"unknown type", [&] { return lunWith(t, 7, HwProps(t, path)); }, "type 7"},
        {"no such target",
         [&] {
             return lunWith("iqn.2026-12.com.example:t9", 2,
                            HwProps("iqn.2026-12.com.example:t9", path));
         },
         "does not exist"},
        {"empty initiator", [&] { return mapHost(c, 1, t, ""); }, "empty"},
        {"initiator with comma", [&] { return mapHost(c, 1, t, kB + ",x"); }, "comma"},
        {"no such LUN", [&] { return mapHost(c, 9, t, kB); }, "LUN 9"},
        {"remap to bad name", [&] { return remap(c, 1, t, kA, "a b"); }, "white space"},
        {"listing command",
         [&] {
             std::vector<std::string> lines;
             return c.ListLuns("lst", " -h storage-a -llt -ti " + t, lines);
         },
         "\"llt\""},
    };
    for (const Case& k : cases) {
        CLmError e = k.request();
        EXPECT_LT(e.Code(), 0) << k.what;
        EXPECT_TRUE(Has(e.AsString(), k.mention)) << k.what << ": " << e.AsString();
        EXPECT_EQ(tgtd_.show(), before) << k.what;
    }
    EXPECT_TRUE(readsCapacity(kA, t, 1));
}

TEST_F(TgtClient, TargetsTheBackendDidNotCreateAreLeftAlone) {
    KsScsiSrvClient c;
    connect(c);
    const std::string f = "iqn.2026-12.com.example:foreign";
    const std::string p = image("p.img");
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", "3", "-T", f}));
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "logicalunit", "--tid", "3", "--lun", "1", "-b", p}));
    const std::string before = tgtd_.show();
    std::string serial;
    int lun = -1;
    EXPECT_EQ(addTarget(c, f).Code(), kExists);
    EXPECT_EQ(createLun(c, f, KsScsiServer::BStorHwSnap, HwProps(f, p), serial, lun).Code(),
              kNotManaged);
    EXPECT_EQ(mapHost(c, 1, f, kA).Code(), kNotManaged);
    EXPECT_EQ(unmapHost(c, 1, f, kA).Code(), kNotManaged);
    EXPECT_EQ(deleteLun(c, 1, f).Code(), kNotManaged);
    EXPECT_EQ(deleteTarget(c, f).Code(), kNotManaged);
    EXPECT_EQ(tgtd_.show(), before);
    EXPECT_TRUE(listLuns(c, f).empty());
}

TEST_F(TgtClient, DeleteTargetTakesDownLunsAndSessions) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:t1";
    const std::string p = image("p.img", 16);
    const int lun = exportFile(c, t, p, kA);
    std::string serial;
    int lun2 = -1;
    EXPECT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun2));
    // No grant is left, but an initiator an administrator bound by hand is
    // logged in with I/O going: it must not keep the target alive.
    EXPECT_OK(unmapHost(c, lun, t, kA));
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kC}));
    ASSERT_GT(startSession(kC, t, lun), 0);
    ASSERT_TRUE(waitForSession(kC, true));
    EXPECT_OK(deleteTarget(c, t));
    EXPECT_EQ(tgtd_.show(), "");
    EXPECT_TRUE(listLuns(c, t).empty());
}

// Two mount hosts of one hardware snapshot device share its target, each with
// a LUN of its own; each one's unmap ends with DeleteTarget. Only the last one
// may take the target: the other host's LUN and live session must stay.
TEST_F(TgtClient, ASharedTargetGoesOnlyWithItsLastGrant) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example.scsiserver:ks.snap.5000";
    const std::string p = image("p.img", 16);
    const int lunA = exportFile(c, t, p, kA);
    // B's map finds the target and adds a LUN of its own to it.
    std::string serialB;
    int lunB = -1;
    ASSERT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serialB, lunB));
    ASSERT_OK(mapHost(c, lunB, t, kB));
    ASSERT_EQ(lunB, 2);
    // A third host's map that stopped after its LUN: granted to nobody.
    std::string serialC;
    int lunC = -1;
    ASSERT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serialC, lunC));
    ASSERT_GT(startSession(kB, t, lunB, 20), 0);
    ASSERT_TRUE(waitForSession(kB, true));

    // A's unmap: its grant and LUN go; the target is released for A (its
    // DeleteTarget answers success) and stays for B's grant.
    EXPECT_OK(unmapHost(c, lunA, t, kA));
    EXPECT_OK(deleteLun(c, lunA, t));
    const std::string before = tgtd_.show();
    for (int attempt = 0; attempt < 2; ++attempt) {  // and again, when A's unmap is retried
        EXPECT_OK(deleteTarget(c, t));
        EXPECT_EQ(tgtd_.show(), before);
    }
    EXPECT_TRUE(Has(before, "Initiator: " + kB + " "));  // B's session lives on
    EXPECT_TRUE(readsCapacity(kB, t, lunB));
    EXPECT_TRUE(inquires(kB, t, lunB));
    EXPECT_FALSE(readsCapacity(kA, t, lunB));
    EXPECT_EQ(listLuns(c, t),
              (std::vector<std::string>{serialB + "#" + kB + "#2", serialC + "##3"}));

    // B's unmap, the last: the target goes, with the LUN nobody was granted.
    EXPECT_OK(unmapHost(c, lunB, t, kB));
    EXPECT_OK(deleteLun(c, lunB, t));
    EXPECT_OK(deleteTarget(c, t));
    EXPECT_EQ(tgtd_.show(), "");
    EXPECT_TRUE(listLuns(c, t).empty());
}

// Each tgtadm run costs a process start; these are the runs each request needs.
TEST_F(TgtClient, TgtadmRunsPerRequest) {
    writeRegistry("", countingTgtadm());
    KsScsiSrvClient c;
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
    const std::string t = "iqn.2026-12.com.example:t1";
    const std::string p = image("p.img");
    std::string serial;
    int lun = -1;
    struct Step {
        const char* what;
        std::function<CLmError()> request;
        int runs;
        int refusal = 0;  // the code the request answers, when it is refused
    };
    const std::vector<Step> steps = {
        {"start (show)",
         [&] { return c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header())); },
         1},
        // A new target is marked (its nop_count, shown then set); every later
        // request looks at that one tid, and those that take access away at
        // its sessions too, not at the listing.
        {"add (new, show tid, mark)", [&] { return addTarget(c, t); }, 3},
        {"create (look, new, serial)",
         [&] { return createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun); }, 3},
        {"map (look, device id, bind)", [&] { return mapHost(c, 1, t, kA); }, 3},
        {"map again (look)", [&] { return mapHost(c, 1, t, kA); }, 1},
        {"list (none)",
         [&] {
             std::vector<std::string> lines;
             return c.ListLuns("llt", " -h storage-a -llt -ti " + t, lines);
         },
         0},
        // A login under way at an unbind is looked for once, when the
        // connection ends (below).
        {"remap (look, device id, bind, unbind)", [&] { return remap(c, 1, t, kA, kB); }, 5},
        // Released for this client, kept for the grant.
        {"delete target, LUN granted (look)", [&] { return deleteTarget(c, t); }, 2},
        {"unmap (look, unbind)", [&] { return unmapHost(c, 1, t, kB); }, 3},
        {"delete LUN (look, delete)", [&] { return deleteLun(c, 1, t); }, 3},
        {"delete target (look, delete)", [&] { return deleteTarget(c, t); }, 3},
    };
    for (const Step& s : steps) {
        int before = runs();
        CLmError e = s.request();
        EXPECT_EQ(e.Code(), s.refusal) << s.what << ": " << e.AsString();
        EXPECT_EQ(runs() - before, s.runs) << s.what;
    }
    // The tid hint points at a tid another program took: one refusal, one
    // show, then the new target and its mark.
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "target", "--tid", "2", "-T", "iqn.2026-12.com.example:x"}));
    int before = runs();
    EXPECT_OK(addTarget(c, t));
    EXPECT_EQ(runs() - before, 5);
    EXPECT_TRUE(Has(tgtd_.show(), "Target 1: " + t + "\n"));
    // A target holding only a LUN granted to nobody, and nobody admitted:
    // one delete takes both.
    ASSERT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun));
    before = runs();
    EXPECT_OK(deleteTarget(c, t));
    EXPECT_EQ(runs() - before, 3);
    EXPECT_FALSE(Has(tgtd_.show(), t));
    EXPECT_TRUE(listLuns(c, t).empty());

    // The revocations' late logins: one listing for all of them as the
    // connection ends, none when the target went meanwhile.
    KsScsiSrvClient d;
    ASSERT_OK(d.Initialize("storage-a", "RAZiruda", 1));
    lun = exportFile(d, t, p, kA);
    ASSERT_OK(remap(d, lun, t, kA, kB));
    before = runs();
    d.Initialize("storage-a", "RAZiruda", 1);  // a new connection ends the old one
    EXPECT_EQ(runs() - before, 1);
}

TEST_F(TgtClient, ConcurrentClientsStayConsistent) {
    const std::string shared = "iqn.2026-12.com.example:shared";
    const std::string p = image("p.img");
    // Its maker stays connected: a LUN granted to nobody whose maker is gone
    // is removed by the next request.
    KsScsiSrvClient maker;
    connect(maker);
    std::string serial;
    int lun = -1;
    ASSERT_OK(addTarget(maker, shared));
    ASSERT_OK(createLun(maker, shared, KsScsiServer::BStorHwSnap, HwProps(shared, p), serial, lun));
    constexpr int kClients = 6;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            KsScsiSrvClient c;
            const std::string t = "iqn.2026-12.com.example:own" + std::to_string(i);
            const std::string initiator = kA + std::to_string(i);
            std::string serial;
            int lun = -1;
            for (CLmError e :
                 {c.Initialize("storage-a", "RAZiruda", 1),
                  c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header())),
                  addTarget(c, t),
                  createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun),
                  mapHost(c, 1, t, initiator), mapHost(c, 1, shared, initiator)})
                if (e.IsError())
                    failures[i] += e.AsString() + "\n";
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");
    KsScsiSrvClient c;
    connect(c);
    EXPECT_EQ(listLuns(c, shared).size(), static_cast<size_t>(kClients));
    const std::string show = tgtd_.show();
    for (int i = 0; i < kClients; ++i) {
        const std::string initiator = kA + std::to_string(i);
        EXPECT_EQ(listLuns(c, "iqn.2026-12.com.example:own" + std::to_string(i)).size(), 1u);
        EXPECT_TRUE(readsCapacity(initiator, shared, 1)) << initiator;
        EXPECT_TRUE(readsCapacity(initiator, "iqn.2026-12.com.example:own" + std::to_string(i), 1));
    }
    for (int tid = 1; tid <= kClients + 1; ++tid)
        EXPECT_TRUE(Has(show, "Target " + std::to_string(tid) + ": ")) << tid;
}

}  // namespace
