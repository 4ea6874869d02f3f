// What the tgt backend tells the platform log against a real tgtd: restores,
// settling what dead requests and hand edits left, grants and revocations,
// refusals, the runs of tgtadm and of the tgtd launch; and a failed service
// start named by the next request that fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/Failure.h"
#include "syslog_capture.h"
#include "tgtd_fixture.h"

using tgtfix::Has;
using tgtfix::HwProps;
using tgtfix::TgtEnv;

namespace {

// Runs client requests against a tgtd of the test's own and then reads back the log file they
// wrote. A test calls logTo before its first client starts, acts through the TgtEnv helpers or by
// hand with tgtadm, and checks the file with lineWith or Count. The log grows through the whole
// test, so a line expected once must be unique across all the steps so far. The requests log under
// the test's own process id, which is why output capture and getpid are of use here.
const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kX = "iqn.2026-12.com.example:intruder";

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class TgtLog : public TgtEnv {
protected:
    // registry.ini for this test's tgtd, logging to a file of its own.
    void logTo(int level, const std::string& scsiTargetExtra = "") {
        // The extra lines go ahead of the [Log] header, because keys written after it would belong
        // to that section.
        writeRegistry(scsiTargetExtra + "[Log]\nsLogFile = " + logFile() +
                      "\nnLogLevel = " + std::to_string(level) + "\n");
    }
    std::string logFile() const { return root_ + "/ksso.log"; }
    std::string logged() const {
        // The file is opened afresh on each call, so the result holds what has been written up to
        // now. A file that does not exist yet reads as an empty string.
        std::ifstream in(logFile());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The one line that holds `part`, checked to be at `level`.
    std::string lineWith(const std::string& part, const std::string& level = "info") const {
        std::ifstream in(logFile());
        std::string found;
        for (std::string line; std::getline(in, line);)
            if (Has(line, part)) {
                // Reading goes on after a hit so that a second one is noticed; an event logged
                // twice fails the test as surely as a missing one.
                EXPECT_TRUE(found.empty()) << "twice: " << part;
                found = line;
            }
        EXPECT_FALSE(found.empty()) << "not logged: " << part << "\n" << logged();
        // The blanks around the level keep it from matching inside a longer word. An empty result
        // is let through because the check above has already reported it.
        EXPECT_TRUE(found.empty() || Has(found, " " + level + " ")) << found;
        return found;
    }
};

TEST_F(TgtLog, TheServiceStartLogsWhatItRestoredAndDropped) {
    // Level 2 lets info and warning lines through but no debug lines; the failed-start test uses 3
    // to get those too.
    logTo(2);
    const std::string t = "iqn.2026-12.com.example:ks.dev.1";
    const std::string gone = "iqn.2026-12.com.example:ks.dev.2";
    const std::string p = image("p.img");
    const std::string q = image("q.img");
    std::string serial;
    {
        KsScsiSrvClient c;
        connect(c);
        // The serial is kept because the restore line must quote it.
        exportFile(c, t, p, kA, &serial);
        exportFile(c, gone, q, kA);
    }
    // The first client is gone by now and the new tgtd has none of its targets, so it falls to the
    // next client's service start to bring them back.
    restartTgtd();
    // The image has to vanish before the second client connects. With q gone, LUN 1 of the second
    // target cannot be restored, and the target is dropped with it, while the first target comes
    // back whole.
    std::filesystem::remove(q);
    KsScsiSrvClient c;
    connect(c);
    lineWith("tgt: service start: restored the target '" + t +
             "' (tid 1), which tgtd did not have: LUN 1 (serial '" + serial + "', backed by '" + p +
             "', granted to '" + kA + "')");
    // The pattern stops at the colon: a reason follows, but its wording is not checked.
    lineWith("tgt: service start: dropped LUN 1 of '" + gone + "': ");
    lineWith("tgt: service start: dropped the target '" + gone + "'");
}

TEST_F(TgtLog, SettlingGrantsRevocationsAndRefusalsNameTheirTargetLunAndInitiator) {
    logTo(2);
    const std::string t = "iqn.2026-12.com.example:ks.snap.7";
    const std::string p = image("p.img");
    {
        // A LUN granted to A, and one its maker never grants before it is gone.
        KsScsiSrvClient maker;
        // LUN 2 is created through this client but never granted. When the client goes out of
        // scope, the LUN is left as the remains of a dead request for the next client to settle.
        connect(maker);
        exportFile(maker, t, p, kA);
        std::string serial;
        int lun = -1;
        ASSERT_FALSE(
            createLun(maker, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serial, lun).IsError());
        ASSERT_EQ(lun, 2);
    }
    lineWith("tgt: granted LUN 1 of '" + t + "' (tid 1) to '" + kA + "'");
    // The bind goes straight to tgt, past the service, so kX gets access that no recorded grant
    // covers.
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kX}));

    KsScsiSrvClient c;
    connect(c);
    // This one request leads to all the lines checked up to the revocation: it settles the
    // half-made LUN 2 and the access of kX, then withdraws the grant of kA. The two initiators are
    // unbound for different reasons, and the log must tell them apart.
    EXPECT_FALSE(unmapHost(c, 1, t, kA).IsError());
    lineWith("tgt: deleting LUN 2 of '" + t +
             "' (tid 1) from tgt: the request that was setting it up is gone");
    lineWith("tgt: ending the access of '" + kX + "' to '" + t +
             "' (tid 1): no grant justifies it");
    lineWith("tgt: unbinding '" + kX + "' from '" + t + "' (tid 1)");
    lineWith("tgt: ending the access of '" + kA + "' to '" + t +
             "' (tid 1): its grant was withdrawn");
    lineWith("tgt: unbinding '" + kA + "' from '" + t + "' (tid 1)");
    lineWith("tgt: revoked the grant of LUN 1 of '" + t + "' to '" + kA + "'");
    EXPECT_FALSE(deleteLun(c, 1, t).IsError());
    lineWith("tgt: deleting LUN 1 of '" + t + "' (tid 1) from tgt: its deletion is under way");

    // A refusal is a warning, with the names.
    const std::string foreign = "iqn.2026-12.com.example:ks.snap.9";
    // Made by hand under tid 9, this target is in tgt but in no record of the backend, so the
    // request is refused and the target is not taken over.
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", "9", "-T", foreign}));
    EXPECT_EQ(mapHost(c, 1, foreign, kA).Code(), ksso::scsitarget::kNotManaged);
    lineWith("tgt: MapHost refused: tgt has a target '" + foreign +
                 "' (tid 9) that this backend keeps no record of",
             "warning");
    EXPECT_FALSE(Has(logged(), " debug ")) << logged();
}

TEST_F(TgtLog, AFailedStartIsNamedInTheNextFailingRequestOnce) {
    tgtd_.stop();
    // /bin/false exits with 1 and launches nothing, so a service start fails for as long as no
    // tgtd is running.
    logTo(3, "sTgtdCommand = /bin/false\n");
    // Both captures begin before the client is initialised and are read after the last request, so
    // anything printed in between fails the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KsScsiSrvClient c;
    ASSERT_FALSE(c.Initialize("storage-a", "RAZiruda", 1).IsError());
    CLmError e = start(c);
    ASSERT_TRUE(e.IsError());
    const std::string why =
        "tgtd does not answer, and sTgtdCommand '/bin/false' failed (exit code 1)";
    EXPECT_TRUE(Has(e.AsString(), why)) << e.AsString();
    // The start reports its own cause directly; the reminder is meant for later requests.
    EXPECT_FALSE(Has(e.AsString(), "the service start had failed")) << e.AsString();

    const std::string target = "iqn.2026-12.com.example:t1";
    e = addTarget(c, target);
    EXPECT_EQ(e.Code(), ksso::scsitarget::kServiceDown) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "AddTarget: tgtd does not answer on control port " +
                                      std::to_string(tgtd_.control())))
        << e.AsString();
    // The first request to fail afterwards gives its own cause and then the remembered one,
    // exactly once.
    EXPECT_EQ(Count(e.AsString(), "; the service start had failed: " + why), 1u) << e.AsString();
    // The reminder was used up by the AddTarget above, so this failure carries only its own cause.
    e = deleteTarget(c, target);
    EXPECT_TRUE(e.IsError());
    EXPECT_FALSE(Has(e.AsString(), "the service start had failed")) << e.AsString();

    // A later start that succeeds forgets the earlier failure.
    e = start(c);
    // No request follows this second failed start, so its cause is still waiting to be reported
    // when the next start succeeds.
    EXPECT_TRUE(e.IsError());
    std::string ignored;
    // The same ports are used again so that the client, which is already set up, finds this tgtd.
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", ignored));
    EXPECT_FALSE(start(c).IsError());
    tgtd_.stop();
    e = addTarget(c, target);
    EXPECT_TRUE(e.IsError());
    EXPECT_FALSE(Has(e.AsString(), "the service start had failed")) << e.AsString();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The log has each launch, every run, and each failure once.
    EXPECT_EQ(Count(logged(), " info " + std::to_string(::getpid()) +
                                  " tgt: service start: tgtd does not answer on control port " +
                                  std::to_string(tgtd_.control())),
              2u)
        << logged();
    // Every debug line is a run or a request sent to tgtd's socket, or how
    // requests reach tgtd.
    EXPECT_EQ(Count(logged(), " debug "), Count(logged(), ": ran ") +
                                              Count(logged(), ": sent to tgtd: ") +
                                              Count(logged(), ": service start: speaking to tgtd"))
        << logged();
    // Without this, the sum above could hold with no socket request logged at all.
    EXPECT_GT(Count(logged(), ": sent to tgtd: "), 0u) << logged();
    // The process id and the duration change from run to run, so the pattern leaves them open.
    EXPECT_TRUE(logtest::AnyLineMatches(logged(),
                                        "* debug [0-9]* tgt: ran /bin/false: exit 1 in "
                                        "[0-9]* ms"))
        << logged();
    // With tgtd down, tgtadm itself fails; its exit code and what it wrote to stderr must both
    // reach the log line.
    EXPECT_TRUE(logtest::AnyLineMatches(
        logged(), "* debug [0-9]* tgt: ran /usr/sbin/tgtadm -C " + std::to_string(tgtd_.control()) +
                      " --lld iscsi --op show --mode target: exit 107 in [0-9]* ms; stderr: "
                      "tgtadm: *"))
        << logged();
    // One for each failure: two starts, two AddTarget calls and one DeleteTarget. The start that
    // found tgtd running adds none.
    EXPECT_EQ(Count(logged(), " error "), 5u) << logged();
    // lineWith accepts a single match, so this also shows that only one of the three failed
    // requests carried the reminder.
    const std::string failedAdd = lineWith("the service start had failed", "error");
    EXPECT_TRUE(Has(failedAdd, "tgt: AddTarget failed: tgtd does not answer on control port " +
                                   std::to_string(tgtd_.control())))
        << failedAdd;
}

}  // namespace
