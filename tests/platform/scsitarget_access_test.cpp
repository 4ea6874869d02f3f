// Access that no grant justifies, against a real tgtd with libiscsi as the
// mount host: revocations that hold while the revoked initiator keeps logging
// in, data identity rather than path names, targets of our name that are not
// ours, two requests at once, and a state directory someone else could write.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "os/GrantTag.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/RecordStore.h"
#include "scsitarget/core/TargetRecord.h"
#include "tgtd_fixture.h"

using namespace ksso::scsitarget;
using tgtfix::DevProps;
using tgtfix::Has;
using tgtfix::HwProps;
using tgtfix::TgtEnv;

namespace {

const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kB = "iqn.2026-12.com.example:mount-b";

class TgtAccess : public TgtEnv {
protected:
    // As if the last full listing of tgt were `seconds` older.
    void ageLastFullListing(int seconds) {
        ksso::scsitarget::RecordStore store(stateDir());
        auto last = store.lastFullListing();
        ASSERT_TRUE(last.has_value());
        last->bootSeconds -= seconds;
        store.setLastFullListing(*last);
    }
    std::string url(const std::string& target, int lun) const {
        return tgtd_.portal() + "/" + target + "/" + std::to_string(lun);
    }
    bool hasSession(const std::string& initiator) const {
        return Has(tgtd_.show(), "Initiator: " + initiator + " ");
    }
    // A tgtadm that, just before the unbind of `initiator`, lets that
    // initiator log in and waits until tgt shows its session: the login that
    // comes between a request's listing and its unbind.
    std::string racingTgtadm(const std::string& initiator, const std::string& target, int lun) {
        const std::string script = root_ + "/tgtadm-racing";
        const std::string show = std::string(tgtfix::kTgtadm) + " -C " +
                                 std::to_string(tgtd_.control()) +
                                 " --lld iscsi --op show --mode target";
        std::ofstream(script) << "#!/bin/bash\n"
                              << "case \" $* \" in *\" --op unbind \"*\" " << initiator << " \"*)\n"
                              << "  if [ ! -e " << root_ << "/raced ]; then\n"
                              << "    : > " << root_ << "/raced\n"
                              << "    /usr/bin/iscsi-perf -i " << initiator << " -t 8 -x 0 "
                              << url(target, lun) << " >/dev/null 2>&1 &\n"
                              << "    echo $! > " << root_ << "/racer.pid\n"
                              << "    for i in $(seq 1 150); do " << show
                              << " | grep -q 'Initiator: " << initiator
                              << " ' && break; sleep 0.02; done\n"
                              << "  fi;;\n"
                              << "esac\n"
                              << "exec " << tgtfix::kTgtadm << " \"$@\"\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    void stopRacer() {
        std::ifstream in(root_ + "/racer.pid");
        pid_t pid = 0;
        if (in >> pid)
            tgtfix::KillPid(pid);
    }
};

// A session that logs in after the request's listing and before its unbind
// must not survive the revocation: it would go on reading the LUN now granted
// to another host.
TEST_F(TgtAccess, ALoginJustBeforeTheUnbindDoesNotSurviveTheRevocation) {
    struct Case {
        const char* what;
        std::function<CLmError(KsScsiSrvClient&, const std::string&, int)> revoke;
        bool destinationReads;
    };
    const std::vector<Case> cases = {
        {"remap",
         [&](KsScsiSrvClient& c, const std::string& t, int lun) {
             return remap(c, lun, t, kA, kB);
         },
         true},
        // B's LUN of the same data keeps the target, so A's access must end
        // by itself rather than with the target.
        {"unmap",
         [&](KsScsiSrvClient& c, const std::string& t, int lun) {
             return unmapHost(c, lun, t, kA);
         },
         false},
    };
    int n = 0;
    for (const Case& k : cases) {
        const std::string t = "iqn.2026-12.com.example:ks.dev." + std::to_string(++n);
        int lun = 0;
        {
            KsScsiSrvClient setUp;
            connect(setUp);
            const std::string p = image("p" + std::to_string(n) + ".img", 16);
            lun = exportFile(setUp, t, p, kA);
            if (!k.destinationReads) {
                std::string serial;
                int other = -1;
                ASSERT_OK(
                    createLun(setUp, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, other));
                ASSERT_OK(mapHost(setUp, other, t, kB));
            }
        }
        std::filesystem::remove(root_ + "/raced");
        writeRegistry("", racingTgtadm(kA, t, lun));
        {
            // Final once the connection ends, as the plug-in call that
            // revoked returns: a late login is looked for once, not per request.
            KsScsiSrvClient c;
            connect(c);
            EXPECT_OK(k.revoke(c, t, lun));
        }
        EXPECT_TRUE(std::filesystem::exists(root_ + "/raced")) << k.what << ": no race was run";
        EXPECT_FALSE(hasSession(kA)) << k.what << ": the session that raced the unbind lives on";
        EXPECT_FALSE(readsCapacity(kA, t, lun)) << k.what;
        if (k.destinationReads) {
            EXPECT_TRUE(readsCapacity(kB, t, lun)) << k.what;
        }
        stopRacer();
        writeRegistry();
    }
}

// An initiator that logs in over and over while its grant is moved away holds
// no session once the remap has answered, and cannot log in again.
TEST_F(TgtAccess, AnInitiatorThatKeepsLoggingInIsOutWhenTheRemapAnswers) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:ks.dev.9";
    const int lun = exportFile(c, t, image("p.img", 16), kA);
    // At most 400 logins and 20 s, each a few milliseconds.
    const std::string loop = root_ + "/login-loop";
    std::ofstream(loop)
        << "#!/bin/bash\nfor i in $(seq 1 400); do\n  timeout 5 /usr/bin/iscsi-inq -i " << kA << " "
        << url(t, lun) << " >/dev/null 2>&1\ndone\n";
    ::chmod(loop.c_str(), 0755);
    const pid_t looping = spawn({"/usr/bin/timeout", "20", loop});
    ASSERT_GT(looping, 0);
    ASSERT_TRUE(waitForSession(kA, true, 5000));
    EXPECT_OK(remap(c, lun, t, kA, kB));
    EXPECT_FALSE(hasSession(kA));
    EXPECT_FALSE(readsCapacity(kA, t, lun));
    EXPECT_FALSE(hasSession(kA));
    EXPECT_TRUE(readsCapacity(kB, t, lun));
    tgtfix::KillPid(looping);
}

// tgt serves the data a path named when the LUN was made; a file put in the
// path's place later is other data, granted to nobody yet.
TEST_F(TgtAccess, ABackingFileReplacedLaterIsOtherData) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example.scsiserver:ks.snap.77";
    const std::string p = image("p.img", 16);
    const int lunA = exportFile(c, t, p, kA);
    const std::string replacement = image("p.new", 16);
    std::filesystem::rename(replacement, p);
    // B's map of the same snapshot: a second LUN of the new data, which A,
    // admitted to the whole target, would reach without a grant.
    const std::string before = tgtd_.show();
    std::string serial;
    int lunB = -1;
    CLmError e = createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lunB);
    EXPECT_EQ(e.Code(), kWouldWidenAccess) << e.AsString();
    EXPECT_EQ(tgtd_.show(), before);
    EXPECT_TRUE(readsCapacity(kA, t, lunA));

    // Nor does a restart of tgtd bring the LUN back on the new data.
    restartTgtd();
    KsScsiSrvClient after;
    ASSERT_OK(after.Initialize("storage-a", "RAZiruda", 1));
    e = start(after);
    EXPECT_TRUE(Has(e.AsString(), "now names other data")) << e.AsString();
    EXPECT_FALSE(sees(kA, t));
}

// A target that carries our name but holds LUNs our record does not (made by
// hand after a tgtd restart) is never changed, granted or deleted: the unmap
// finds nothing of ours there to take away, and drops the record.
TEST_F(TgtAccess, ATargetOfOurNameThatIsNotOursIsLeftAlone) {
    const std::string t = "iqn.2026-12.com.example:ks.dev.5";
    int lun = 0;
    {
        KsScsiSrvClient c;
        connect(c);
        lun = exportFile(c, t, image("p.img"), kA);
    }
    restartTgtd();
    const std::string secret = image("secret.img");
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", "4", "-T", t}));
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "logicalunit", "--tid", "4", "--lun", "1", "-b", secret}));
    const std::string before = tgtd_.show();
    KsScsiSrvClient c;
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
    CLmError e = start(c);
    EXPECT_TRUE(Has(e.AsString(), "which this backend did not make")) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "backed by '" + secret + "'")) << e.AsString();
    EXPECT_EQ(mapHost(c, lun, t, kA).Code(), kNotManaged);
    EXPECT_OK(unmapHost(c, lun, t, kA));
    EXPECT_OK(deleteLun(c, lun, t));
    EXPECT_OK(deleteTarget(c, t));
    EXPECT_EQ(tgtd_.show(), before);
    EXPECT_FALSE(sees(kA, t));
    EXPECT_TRUE(listLuns(c, t).empty());
    EXPECT_EQ(mapHost(c, lun, t, kA).Code(), kNotManaged);
    EXPECT_EQ(tgtd_.show(), before);
}

// A LUN counts as held from its creation: another request's DeleteTarget
// between the creation and the grant must not take it away. Once its maker
// is gone without granting it, it is nobody's and goes.
TEST_F(TgtAccess, ALunIsHeldFromItsCreationUntilItsMakerIsGone) {
    const std::string t = "iqn.2026-12.com.example.scsiserver:ks.snap.8";
    const std::string p = image("p.img");
    auto maker = std::make_unique<KsScsiSrvClient>();
    connect(*maker);
    ASSERT_OK(addTarget(*maker, t));
    std::string serial;
    int lun = -1;
    ASSERT_OK(createLun(*maker, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun));
    KsScsiSrvClient other;
    connect(other);
    const std::string before = tgtd_.show();
    CLmError e = deleteTarget(other, t);
    EXPECT_EQ(e.Code(), kBusy) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "being set up by another request")) << e.AsString();
    EXPECT_EQ(tgtd_.show(), before);
    EXPECT_OK(mapHost(*maker, lun, t, kA));
    EXPECT_TRUE(readsCapacity(kA, t, lun));

    // A second LUN the maker never grants: gone once the maker is.
    int lun2 = -1;
    ASSERT_OK(createLun(*maker, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun2));
    maker.reset();
    EXPECT_EQ(listLuns(other, t).size(), 1u);
    EXPECT_OK(deleteLun(other, lun, t));
    EXPECT_OK(deleteTarget(other, t));
    EXPECT_EQ(tgtd_.show(), "");
}

// Two mount hosts share a hardware snapshot's target, each with a LUN of its
// own: each LUN's device id names its host, so each host finds its own LUN,
// and one host's unmap leaves the other's LUN and session alone.
TEST_F(TgtAccess, EachLunOfASharedTargetIsTaggedForItsHost) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example.scsiserver:ks.snap.6";
    const std::string p = image("p.img", 16);
    const int lunA = exportFile(c, t, p, kA);
    std::string serialB;
    int lunB = -1;
    ASSERT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serialB, lunB));
    ASSERT_OK(mapHost(c, lunB, t, kB));
    const std::string show = tgtd_.show();
    EXPECT_TRUE(Has(show, "SCSI ID: " + ksso::os::GrantTag(kA) + "\n")) << show;
    EXPECT_TRUE(Has(show, "SCSI ID: " + ksso::os::GrantTag(kB) + "\n")) << show;
    ASSERT_GT(startSession(kB, t, lunB, 20), 0);
    ASSERT_TRUE(waitForSession(kB, true));
    EXPECT_OK(unmapHost(c, lunA, t, kA));
    EXPECT_OK(deleteLun(c, lunA, t));
    EXPECT_TRUE(hasSession(kB));
    EXPECT_TRUE(readsCapacity(kB, t, lunB));
    EXPECT_FALSE(readsCapacity(kA, t, lunB));
}

// A state directory others could write is not used at all: a record planted
// there would export any file to any initiator.
TEST_F(TgtAccess, AStateDirectoryOthersCanWriteExportsNothing) {
    {
        KsScsiSrvClient c;
        connect(c);  // makes the state directory
    }
    const std::string secret = image("secret.img");
    const std::string t = "iqn.2026-12.com.example:planted";
    TargetRecord planted(t);
    planted.addLun(LunRecord(1, "S1", secret, {"iqn.2026-12.com.example:attacker"}));
    std::ofstream(stateDir() + "/tgt/" + t + ".rec") << FormatRecord(planted);
    ::chmod((stateDir() + "/tgt").c_str(), 0777);
    KsScsiSrvClient c;
    ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
    CLmError e = start(c);
    EXPECT_EQ(e.Code(), kWouldWidenAccess) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "writable by group or others")) << e.AsString();
    EXPECT_EQ(addTarget(c, "iqn.2026-12.com.example:t1").Code(), kWouldWidenAccess);
    EXPECT_EQ(tgtd_.show(), "");
}

// Each folder and file of the state directory is trusted as the directory
// is: one someone else owns or may write is refused on every road, a re-map
// that finds the LUN granted already (ListLuns) included, and the refusal
// says which and how to fix it.
TEST_F(TgtAccess, EveryFolderAndFileOfTheStateDirectoryIsTrustedAsItIs) {
    const std::string t = "iqn.2026-12.com.example:ks.dev.14";
    int lun = 0;
    {
        KsScsiSrvClient c;
        connect(c);
        lun = exportFile(c, t, image("p.img"), kA);
    }
    const std::string tgt = stateDir() + "/tgt";
    struct Way {
        std::string path;
        std::function<void()> spoil, mend;
    };
    std::vector<Way> ways;
    for (const std::string& sub :
         {std::string(), std::string("/marks"), std::string("/conf"), std::string("/holders")}) {
        const std::string path = tgt + sub;
        ways.push_back({path, [path] { ::chmod(path.c_str(), 0770); },
                        [path] { ::chmod(path.c_str(), 0700); }});
        if (::geteuid() == 0)
            ways.push_back({path, [path] { ASSERT_EQ(::chown(path.c_str(), 65534, -1), 0); },
                            [path] { ASSERT_EQ(::chown(path.c_str(), 0, -1), 0); }});
    }
    const std::string record = tgt + "/" + t + ".rec";
    ways.push_back({record, [record] { ::chmod(record.c_str(), 0620); },
                    [record] { ::chmod(record.c_str(), 0600); }});
    for (const Way& way : ways) {
        SCOPED_TRACE(way.path);
        way.spoil();
        KsScsiSrvClient c;
        ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
        std::vector<std::string> lines;
        const CLmError listed = c.ListLuns("llt", " -h storage-a -llt -ti " + t, lines);
        EXPECT_EQ(listed.Code(), kWouldWidenAccess) << listed.AsString();
        EXPECT_TRUE(Has(listed.AsString(), Shown(way.path))) << listed.AsString();
        EXPECT_TRUE(Has(listed.AsString(), "chmod go-w")) << listed.AsString();
        EXPECT_TRUE(lines.empty());
        const CLmError started = start(c);
        EXPECT_TRUE(started.IsError());
        EXPECT_TRUE(Has(started.AsString(), Shown(way.path))) << started.AsString();
        EXPECT_EQ(mapHost(c, lun, t, kA).Code(), kWouldWidenAccess);
        EXPECT_EQ(unmapHost(c, lun, t, kA).Code(), kWouldWidenAccess);
        way.mend();
    }
    EXPECT_TRUE(readsCapacity(kA, t, lun));
}

// Access no grant justifies, bound by hand (by name or by address), is taken
// away by the next request, while the grants stay.
TEST_F(TgtAccess, AccessBoundByHandIsTakenAway) {
    const std::string t = "iqn.2026-12.com.example:ks.dev.12";
    const std::string x = "iqn.2026-12.com.example:intruder";
    int lun = 0;
    {
        KsScsiSrvClient c;
        connect(c);
        lun = exportFile(c, t, image("p.img"), kA);
    }
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"}));
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kB}));
    ASSERT_TRUE(readsCapacity(x, t, lun));
    // The first service start a minute after the last full listing lists
    // tgt whole again.
    ageLastFullListing(61);
    KsScsiSrvClient c;
    connect(c);
    EXPECT_FALSE(sees(x, t));
    EXPECT_FALSE(sees(kB, t));
    EXPECT_TRUE(readsCapacity(kA, t, lun));
}

// A LUN of ours deleted by hand while its record still grants it is made
// again, with its serial and its grant, by the next full listing; one whose
// backing file is gone too stays missing, and the log tells why.
TEST_F(TgtAccess, ALunOfOursDeletedByHandIsMadeAgain) {
    const std::string t = "iqn.2026-12.com.example:ks.dev.14";
    const std::string u = "iqn.2026-12.com.example:ks.dev.15";
    writeRegistry("[Log]\nnLogLevel = 3\nsLogFile = " + root_ + "/ksso.log\n");
    std::string serial;
    std::string lost;
    const std::string q = image("q.img");
    int lun = 0;
    {
        KsScsiSrvClient c;
        connect(c);
        lun = exportFile(c, t, image("p.img"), kA, &serial);
        exportFile(c, u, q, kB, &lost);
    }
    ASSERT_TRUE(Has(tgtd_.show(), "Target 1: " + t + "\n"));
    ASSERT_TRUE(Has(tgtd_.show(), "Target 2: " + u + "\n"));
    for (const char* tid : {"1", "2"})
        ASSERT_TRUE(
            tgtd_.tgtadm({"--op", "delete", "--mode", "logicalunit", "--tid", tid, "--lun", "1"}));
    std::filesystem::remove(q);
    ASSERT_FALSE(readsCapacity(kA, t, lun));
    ageLastFullListing(61);
    KsScsiSrvClient c;
    connect(c);
    EXPECT_TRUE(readsCapacity(kA, t, lun));
    EXPECT_TRUE(Has(tgtd_.show(), "SCSI SN: " + serial + "\n"));
    EXPECT_FALSE(Has(tgtd_.show(), "SCSI SN: " + lost + "\n"));
    std::ifstream in(root_ + "/ksso.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(log, "making LUN 1 of '" + t + "' (tid 1) again")) << log;
    EXPECT_TRUE(Has(log, "LUN 1 of '" + u + "' (tid 2) is recorded as granted but missing")) << log;
}

// Within a minute of a full listing, a service start goes by the marks; any
// doubt (a mark gone, a tgtd restarted, something left unfinished) lists tgt
// whole, and so does the minute's end.
TEST_F(TgtAccess, AServiceStartListsTgtWholeUnlessAFreshListingAndTheMarksStandForIt) {
    const std::string t = "iqn.2026-12.com.example:ks.dev.13";
    writeRegistry("[Log]\nnLogLevel = 3\nsLogFile = " + root_ + "/ksso.log\n");
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, t, image("p.img"), kA);
    }
    auto fullListings = [&] {
        KsScsiSrvClient c;
        std::filesystem::remove(root_ + "/ksso.log");
        connect(c);
        std::ifstream in(root_ + "/ksso.log");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += Has(line, "--op show --mode target (answer 0)") ? 1 : 0;
        return n;
    };
    EXPECT_EQ(fullListings(), 0);
    ageLastFullListing(61);
    EXPECT_EQ(fullListings(), 1);
    EXPECT_EQ(fullListings(), 0);
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "update", "--mode", "target", "--tid", "1", "-n", "nop_count", "-v", "12"}));
    EXPECT_EQ(fullListings(), 1);
    EXPECT_EQ(fullListings(), 0);
    {
        ksso::scsitarget::RecordStore store(stateDir());
        ksso::scsitarget::RecordStore::Lock held = store.lock(std::chrono::milliseconds(1000));
        store.setUnfinished({t});
    }
    EXPECT_EQ(fullListings(), 1);
    restartTgtd();
    EXPECT_EQ(fullListings(), 1);
    EXPECT_TRUE(readsCapacity(kA, t, 1));
}

}  // namespace

// Between two requests of one connection, the target's tid is given to
// another target by hand: deleted and made again with a name of its own, or
// lost to a tgtd restart and then taken. The next requests see that the tid
// no longer carries our mark, look at the whole listing, and fail; nothing of
// ours reaches the other target.
TEST_F(TgtAccess, ATidGivenToAnotherTargetBetweenRequestsGetsNothingOfOurs) {
    const std::vector<std::string> ways = {"deleted and made again by hand", "tgtd restarted"};
    int n = 0;
    for (const std::string& way : ways) {
        SCOPED_TRACE(way);
        const std::string t = "iqn.2026-12.com.example:ks.swap." + std::to_string(++n);
        const std::string other = "iqn.2026-12.com.example:someone-else." + std::to_string(n);
        KsScsiSrvClient c;
        connect(c);
        ASSERT_OK(addTarget(c, t));
        const std::string before = tgtd_.show();
        const size_t at = before.find(": " + t + "\n");
        ASSERT_NE(at, std::string::npos) << before;
        const std::string tid =
            before.substr(before.rfind("Target ", at) + 7, at - before.rfind("Target ", at) - 7);
        if (way == ways[0])
            ASSERT_TRUE(
                tgtd_.tgtadm({"--op", "delete", "--force", "--mode", "target", "--tid", tid}));
        else
            restartTgtd();
        ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", tid, "-T", other}));
        ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", tid, "-I", "ALL"}));

        std::string serial;
        int lun = -1;
        const std::string p = image("swap" + std::to_string(n) + ".img");
        const CLmError made =
            createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun);
        EXPECT_EQ(made.Code(), ksso::scsitarget::kNotFound) << made.AsString();
        EXPECT_TRUE(mapHost(c, 1, t, kA).IsError());
        const std::string after = tgtd_.show();
        EXPECT_FALSE(Has(after, p)) << after;
        EXPECT_FALSE(Has(after, kA)) << after;
        EXPECT_TRUE(Has(after, "Target " + tid + ": " + other + "\n")) << after;
        ASSERT_TRUE(tgtd_.tgtadm({"--op", "delete", "--force", "--mode", "target", "--tid", tid}));
    }
}
