// tgtadm's target listing when it is long: a cut listing is an error, never a
// shorter list, and a real tgtd holding thousands of long-named targets is read
// whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/Tgtadm.h"
#include "tgtd_fixture.h"

using namespace ksso::scsitarget;

namespace {

// iSCSI names at their longest: 223 bytes.
std::string LongName(const std::string& prefix, int n) {
    // The number and its closing dot come before the fill, so names stay distinct after padding:
    // with prefix "iqn.2026-01.x:t", 1 gives "t1.xxx" and 11 gives "t11.xxx". A prefix long enough
    // to push the number past byte 223 would lose it, because resize also cuts.
    std::string name = prefix + std::to_string(n) + ".";
    name.resize(223, 'x');
    return name;
}

// Tids run from 1 without gaps and a target's text depends on its tid alone, so ListingOf(50) is
// byte for byte the beginning of ListingOf(100). The cap test relies on that to cut exactly
// between two targets.
std::string ListingOf(int targets) {
    std::string text;
    for (int tid = 1; tid <= targets; ++tid)
        text += "Target " + std::to_string(tid) + ": " + LongName("iqn.2026-01.x:t", tid) +
                "\n    System information:\n        State: ready\n    ACL information:\n" +
                "        " + LongName("iqn.2026-01.x:h", tid) + "\n";
    return text;
}

// Stands a shell script in for tgtadm. The script and the two texts it prints live in a scratch
// directory made for each test, so what Tgtadm receives is known to the byte and no tgtd is
// needed.
class FakeTgtadm : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/ksso-tgtadm-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A tgtadm that prints `listing` for a show and `reply` for anything else.
    std::string program(const std::string& listing, const std::string& reply = "") {
        // The texts are kept in files and printed with cat, so they need no shell quoting whatever
        // their size. Each temporary stream is closed at the end of its statement, which leaves
        // the file complete before the script can run.
        std::ofstream(root_ + "/listing") << listing;
        std::ofstream(root_ + "/reply") << reply;
        const std::string path = root_ + "/tgtadm";
        // The blanks around $* let the pattern match "--op show" as whole words, even when it is
        // the first or last argument.
        std::ofstream(path) << "#!/bin/sh\ncase \" $* \" in\n*\" --op show \"*) cat " << root_
                            << "/listing ;;\n*) cat " << root_ << "/reply ;;\nesac\n";
        ::chmod(path.c_str(), 0755);
        // The path is the same on each call, and a later call overwrites the texts that an earlier
        // Tgtadm of the same test would print.
        return path;
    }

    std::string root_;
};

TEST_F(FakeTgtadm, AListingCutAtTheCapIsAnErrorNotAShorterList) {
    const std::string whole = ListingOf(100);
    // A cap ending on a line boundary: what was kept would parse as 50 targets.
    const size_t cap = ListingOf(50).size();
    Tgtadm tgtadm(program(whole), 0, std::chrono::seconds(10), cap);
    try {
        tgtadm.showTargets();
        ADD_FAILURE() << "a cut listing was read";
    } catch (const TgtadmError& e) {
        EXPECT_EQ(e.kind(), TgtadmError::Unexpected);
        EXPECT_EQ(e.code(), kIoError);
        const std::string text = e.what();
        EXPECT_NE(text.find("tgtadm --op show --mode target"), std::string::npos) << text;
        // The message has to give the cap in force, here the one passed to the constructor.
        EXPECT_NE(text.find("exceeded " + std::to_string(cap) + " bytes and was cut"),
                  std::string::npos)
            << text;
    }

    // A listing of exactly the cap is whole.
    Tgtadm exact(program(whole), 0, std::chrono::seconds(10), whole.size());
    // The limit is inclusive: output as long as the cap passes, and only a byte beyond it counts
    // as cut.
    std::vector<ShownTarget> all = exact.showTargets();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.back().tid, 100);
    EXPECT_EQ(all.back().acl, std::vector<std::string>{LongName("iqn.2026-01.x:h", 100)});
}

TEST_F(FakeTgtadm, OtherRequestsHaveASmallCapOfTheirOwn) {
    // Far more than any tgt answer to a change, far less than the listing cap.
    Tgtadm tgtadm(program("", std::string(Tgtadm::kReplyCapBytes + 1, 'x')), 0,
                  std::chrono::seconds(10));
    try {
        // No listing cap is passed here, so the reply, one byte over kReplyCapBytes, is refused by
        // the limit for changes.
        tgtadm.unbind(1, "iqn.2026-01.x:h");
        ADD_FAILURE() << "an overlong answer was taken";
    } catch (const TgtadmError& e) {
        EXPECT_EQ(e.kind(), TgtadmError::Unexpected);
        EXPECT_NE(std::string(e.what()).find(std::to_string(Tgtadm::kReplyCapBytes) + " bytes"),
                  std::string::npos)
            << e.what();
    }
    // program() replaces the long reply with a short one, which shows that the length alone caused
    // the error above.
    EXPECT_NO_THROW(Tgtadm(program("", "ok\n"), 0, std::chrono::seconds(10)).unbind(1, "iqn.a"));
}

class RealTgtd : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ksso-tgt-scale-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        std::string why;
        ASSERT_TRUE(tgtd_.start(root_ + "/tgtd.log", why)) << why;
    }
    void TearDown() override {
        // The daemon is stopped before its directory goes, since its log is in there. gtest runs
        // TearDown after a failed SetUp too, so this is also reached when the start did not
        // succeed.
        tgtd_.stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    Tgtadm tgtadm() const {
        return Tgtadm(tgtfix::kTgtadm, tgtd_.control(), std::chrono::seconds(30));
    }

    std::string root_;
    tgtfix::Tgtd tgtd_;
};

// Thousands of targets with names at the longest and two long-named ACL
// entries each: several MB of listing, read whole with the right tids.
TEST_F(RealTgtd, ShowTargetsReadsThousandsOfLongNamedTargets) {
    constexpr int kTargets = 3000;
    Tgtadm t = tgtadm();
    // The order matters: the entries are bound in this order, and the vector comparison below
    // expects the listing to return them in it.
    auto aclOf = [](int tid) {
        return std::vector<std::string>{LongName("iqn.2026-01.x:host-a.", tid),
                                        LongName("iqn.2026-01.x:host-b.", tid)};
    };
    for (int tid = 1; tid <= kTargets; ++tid) {
        t.newTarget(tid, LongName("iqn.2026-01.x:target.", tid));
        for (const std::string& initiator : aclOf(tid))
            t.bind(tid, initiator);
    }

    std::vector<ShownTarget> all = t.showTargets();
    ASSERT_EQ(all.size(), static_cast<size_t>(kTargets));
    for (int tid = 1; tid <= kTargets; ++tid) {
        // Indexing by tid - 1 expects the targets in ascending tid order without gaps. The ASSERTs
        // end the test at the first mismatch instead of reporting thousands.
        const ShownTarget& shown = all[static_cast<size_t>(tid - 1)];
        ASSERT_EQ(shown.tid, tid);
        ASSERT_EQ(shown.name, LongName("iqn.2026-01.x:target.", tid));
        ASSERT_EQ(shown.acl, aclOf(tid)) << "tid " << tid;
        ASSERT_EQ(shown.state, "ready");
    }
    // Tids 1 to 3000 are all taken, so the first free one is 3001.
    EXPECT_EQ(FreeTid(all), kTargets + 1);
}

TEST_F(RealTgtd, SetLunIdChangesTheDeviceIdAndKeepsTheSerial) {
    const std::string image = root_ + "/lun.img";
    std::ofstream(image).close();
    // A new file is empty; this extends it to 4 MiB (4 * 1048576 bytes) so that the LUN has a
    // size.
    std::filesystem::resize_file(image, 4u << 20);
    Tgtadm t = tgtadm();
    t.newTarget(1, "iqn.2026-01.x:id");
    t.newLun(1, 1, image);
    // The serial is set before the id, so the check at the end would notice if setting the id had
    // overwritten it.
    t.setLunSerial(1, 1, "SERIAL1");
    t.setLunId(1, 1, "DEVICE-ID-2");

    const std::string show = tgtd_.show();
    // The id is looked for in the raw show text. The newline in the pattern ensures that nothing
    // follows the value.
    EXPECT_NE(show.find("SCSI ID: DEVICE-ID-2\n"), std::string::npos) << show;
    const std::vector<ShownTarget> all = t.showTargets();
    ASSERT_EQ(all.size(), 1u);
    const ShownLun* lun = all[0].lun(1);
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->serial, "SERIAL1");

    try {
        // LUN 7 was never made. The error must be Refused, not the Unexpected that a cut answer
        // gives.
        t.setLunId(1, 7, "X");
        ADD_FAILURE() << "a missing LUN took an id";
    } catch (const TgtadmError& e) {
        EXPECT_EQ(e.kind(), TgtadmError::Refused);
    }
}

}  // namespace
