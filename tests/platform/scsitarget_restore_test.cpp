// tgtd forgets everything when it restarts; the service start brings back
// every recorded export whose backing store is still there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "tgtd_fixture.h"

using tgtfix::Has;
using tgtfix::TgtEnv;

namespace {

const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kB = "iqn.2026-12.com.example:mount-b";
const std::string kC = "iqn.2026-12.com.example:mount-c";
const std::string kDev = "iqn.2026-12.com.example:ks.dev.1";
const std::string kHw = "iqn.2026-12.com.example:ks.snap.42";
const std::string kGone = "iqn.2026-12.com.example:ks.snap.43";
const std::string kEmpty = "iqn.2026-12.com.example:ks.snap.44";

std::string Props(const std::string& target, const std::string& option, const std::string& value) {
    return " -h storage-a -ti " + target + " " + option + " " + value + " -sp KsPM";
}

class TgtRestore : public TgtEnv {
protected:
    // Four exports: a developer snapshot granted to A; a hardware snapshot
    // with two LUNs of one device, granted to A and B; one whose backing file
    // is about to vanish, granted to C; and an empty target.
    void SetUp() override {
        TgtEnv::SetUp();
        if (HasFatalFailure())
            return;
        KsScsiSrvClient c;
        connect(c);
        devSnap("uuid-1");
        const std::string p = image("p.img");
        gone_ = image("gone.img");
        serials_.clear();
        exportLun(c, kDev, KsScsiServer::BStorDevSnap, Props(kDev, "-ssid", "uuid-1"), kA);
        exportLun(c, kHw, KsScsiServer::BStorHwSnap, Props(kHw, "-path", p), kA);
        exportLun(c, kHw, KsScsiServer::BStorHwSnap, Props(kHw, "-path", p), kB, false);
        exportLun(c, kGone, KsScsiServer::BStorHwSnap, Props(kGone, "-path", gone_), kC);
        ASSERT_FALSE(addTarget(c, kEmpty).IsError());
        listed_ = {listLuns(c, kDev), listLuns(c, kHw)};
    }

    void exportLun(KsScsiSrvClient& c, const std::string& target, KsScsiServer::BStorType type,
                   const std::string& props, const std::string& initiator, bool newTarget = true) {
        if (newTarget) {
            ASSERT_FALSE(addTarget(c, target).IsError());
        }
        std::string serial;
        int lun = -1;
        CLmError e = createLun(c, target, type, props, serial, lun);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ASSERT_FALSE(mapHost(c, lun, target, initiator).IsError());
        serials_.push_back(serial);
    }

    // What tgt serves and whom it admits, seen from outside.
    void expectRestored(KsScsiSrvClient& c) {
        const std::string show = tgtd_.show();
        for (size_t i = 0; i + 1 < serials_.size(); ++i)  // the last one's file vanished
            EXPECT_TRUE(Has(show, "SCSI SN: " + serials_[i] + "\n")) << serials_[i];
        // Added, never given a LUN, and its client is gone: nothing to bring back.
        EXPECT_FALSE(Has(show, kEmpty));
        EXPECT_FALSE(Has(show, kGone));
        EXPECT_EQ((std::vector<std::vector<std::string>>{listLuns(c, kDev), listLuns(c, kHw)}),
                  listed_);
        EXPECT_TRUE(listLuns(c, kGone).empty());
        EXPECT_TRUE(readsCapacity(kA, kDev, 1));
        EXPECT_TRUE(readsCapacity(kA, kHw, 1));
        EXPECT_TRUE(readsCapacity(kB, kHw, 2));
        EXPECT_FALSE(sees(kB, kDev));
        EXPECT_FALSE(sees(kC, kGone));
    }

    std::string gone_;
    std::vector<std::string> serials_;
    std::vector<std::vector<std::string>> listed_;
};

TEST_F(TgtRestore, TheServiceStartLaunchesTgtdAndRestoresTheExports) {
    tgtd_.stop();
    std::filesystem::remove(gone_);
    const std::string pidFile = root_ + "/launched.pid";
    writeRegistry("sTgtdCommand = /bin/bash " + std::string(KSSO_TEST_DATA_DIR) +
                  "/tgtd_fixture.sh " + pidFile + " " + root_ + "/launched.log " + tgtfix::kTgtd +
                  " -f --iscsi portal=127.0.0.1:" + std::to_string(tgtd_.port()) +
                  " --control-port " + std::to_string(tgtd_.control()) + "\n");
    KsScsiSrvClient c;
    ASSERT_FALSE(c.Initialize("storage-a", "RAZiruda", 1).IsError());
    CLmError e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
    pid_t launched = 0;
    std::ifstream(pidFile) >> launched;
    if (launched > 0)
        background_.push_back(launched);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "restored '" + kDev + "'")) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "dropped the target '" + kGone + "'")) << e.AsString();
    expectRestored(c);

    // Nothing is missing any more: the next start only looks.
    e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(e.AsString(), "success");
}

TEST_F(TgtRestore, RestoredTargetsAreFoundByNameWhateverTheirNewTid) {
    tgtd_.stop();
    std::filesystem::remove(gone_);
    std::string why;
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
    // Someone else is first after the restart and takes the low tids.
    const std::string squatter = "iqn.2026-12.com.example:squatter";
    const std::string p = image("squat.img");
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", "1", "-T", squatter}));
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", p}));
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kA}));

    KsScsiSrvClient c;
    connect(c);
    expectRestored(c);
    ASSERT_TRUE(readsCapacity(kA, squatter, 1));

    // Requests on the restored targets touch them and nothing else.
    EXPECT_FALSE(unmapHost(c, 1, kHw, kA).IsError());
    EXPECT_FALSE(remap(c, 1, kDev, kA, kC).IsError());
    EXPECT_FALSE(readsCapacity(kA, kHw, 1));
    EXPECT_FALSE(readsCapacity(kA, kDev, 1));
    EXPECT_TRUE(readsCapacity(kC, kDev, 1));
    EXPECT_TRUE(readsCapacity(kB, kHw, 2));
    EXPECT_TRUE(readsCapacity(kA, squatter, 1));
    EXPECT_TRUE(Has(tgtd_.show(), "Target 1: " + squatter + "\n"));
}

// Between a tgtd restart and the next service start, tgt lacks every target:
// one mount host's unmap must not drop the other's export from the records.
TEST_F(TgtRestore, AnUnmapBeforeTheRestoreKeepsTheOtherHostsExport) {
    tgtd_.stop();
    std::string why;
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
    KsScsiSrvClient c;
    ASSERT_FALSE(c.Initialize("storage-a", "RAZiruda", 1).IsError());
    EXPECT_FALSE(unmapHost(c, 1, kHw, kA).IsError());
    EXPECT_FALSE(deleteLun(c, 1, kHw).IsError());
    // Released for this mount host; the other's grant keeps the record.
    CLmError e = deleteTarget(c, kHw);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(tgtd_.show(), "");

    e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
    EXPECT_TRUE(Has(e.AsString(), "restored '" + kHw + "'")) << e.AsString();
    EXPECT_TRUE(readsCapacity(kB, kHw, 2));
    EXPECT_FALSE(sees(kA, kHw));
    EXPECT_EQ(listLuns(c, kHw), std::vector<std::string>{listed_[1][1]});
}

TEST_F(TgtRestore, ADamagedRecordIsReportedAndTheOthersStillComeBack) {
    tgtd_.stop();
    std::string why;
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
    std::ofstream(stateDir() + "/tgt/iqn.2026-12.com.example:bad.rec") << "not a record\n";
    KsScsiSrvClient c;
    ASSERT_FALSE(c.Initialize("storage-a", "RAZiruda", 1).IsError());
    CLmError e = c.StartScsiService(KsScsiSrvClientRequest::StartServiceRequest(Header()));
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "bad.rec")) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "restored '" + kDev + "'")) << e.AsString();
    EXPECT_TRUE(readsCapacity(kA, kDev, 1));
    EXPECT_TRUE(readsCapacity(kC, kGone, 1));  // its backing file is still there
}

// A crash of the machine in the middle of a call keeps only what reached the
// disk: the records of the last call that ended well, and configuration files
// that grant no more than those. tgtd starts empty, and the service start
// brings back that state: the grant of the unfinished call is not there.
TEST_F(TgtRestore, AMachineCrashBringsBackTheLastCallThatEndedWell) {
    namespace fs = std::filesystem;
    const std::string tgt = stateDir() + "/tgt";
    const std::string disk = root_ + "/on-disk";
    {
        KsScsiSrvClient c;
        connect(c);
        ASSERT_FALSE(
            c.MapHost(KsScsiSrvClientRequest::MapHostRequest(Header(), 1, kDev, kC)).IsError());
        ASSERT_FALSE(unmapHost(c, 2, kHw, kB).IsError());
        // The crash comes now, before the call ends: of this call's writes,
        // at worst none reached the disk but the configuration files, which
        // took the revocation at once and the grant not yet.
        for (const std::string& t : {kDev, kHw}) {
            ASSERT_TRUE(fs::exists(tgt + "/" + t + ".pending")) << t;
            std::ifstream in(tgt + "/conf/" + t + ".conf");
            const std::string conf(std::istreambuf_iterator<char>(in), {});
            EXPECT_FALSE(Has(conf, kC)) << conf;
            EXPECT_FALSE(Has(conf, kB)) << conf;
        }
        fs::copy(tgt, disk, fs::copy_options::recursive);
        ASSERT_FALSE(c.EndRequests().IsError());
    }
    fs::remove_all(tgt);
    fs::copy(disk, tgt, fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator(tgt))
        if (e.path().extension() == ".pending")
            fs::remove(e.path());
    tgtd_.stop();
    std::string why;
    ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;

    KsScsiSrvClient c;
    connect(c);
    EXPECT_TRUE(readsCapacity(kA, kDev, 1));
    EXPECT_FALSE(sees(kC, kDev));
    EXPECT_TRUE(readsCapacity(kB, kHw, 2));  // the unfinished call's revocation is undone
    EXPECT_EQ((std::vector<std::vector<std::string>>{listLuns(c, kDev), listLuns(c, kHw)}),
              listed_);
}

}  // namespace
