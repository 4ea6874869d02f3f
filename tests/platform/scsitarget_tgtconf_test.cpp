// Our exports next to tgt's own service: its start-up lines bring them back
// from the configuration files the backend keeps, and its reload keeps them,
// with the same LUN numbers, serials, device ids and grants, and never more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "os/GrantTag.h"
#include "scsitarget/core/Failure.h"
#include "tgtd_fixture.h"

using namespace ksso::scsitarget;
using tgtfix::Has;
using tgtfix::HwProps;
using tgtfix::RunTool;
using tgtfix::TgtEnv;

namespace {

const std::string kA = "iqn.2026-12.com.example:mount-a";
const std::string kB = "iqn.2026-12.com.example:mount-b";
constexpr const char* kTgtAdmin = "/usr/sbin/tgt-admin";

class TgtService : public TgtEnv {
protected:
    void SetUp() override {
        if (::access(kTgtAdmin, X_OK) != 0)
            GTEST_SKIP() << "tgt-admin is not installed";
        TgtEnv::SetUp();
        // tgt's /etc/tgt/targets.conf includes conf.d, where the package's
        // file includes the backend's files.
        std::ofstream(root_ + "/targets.conf") << "include " << stateDir() << "/tgt/conf/*.conf\n";
    }
    std::string control() const { return std::to_string(tgtd_.control()); }
    // The lines of tgt's unit file, pointed at this test's tgtd and files.
    void reload() {
        ksso::os::RunResult r = RunTool(
            {kTgtAdmin, "-C", control(), "--update", "ALL", "-c", root_ + "/targets.conf"}, 30000);
        ASSERT_TRUE(r.ok()) << r.out << r.err;
    }
    void serviceStart() {
        tgtd_.stop();
        std::string why;
        ASSERT_TRUE(tgtd_.startOn(tgtd_.port(), tgtd_.control(), root_ + "/tgtd.log", why)) << why;
        for (const std::vector<std::string>& line :
             {std::vector<std::string>{tgtfix::kTgtadm, "-C", control(), "--op", "update", "--mode",
                                       "sys", "--name", "State", "-v", "offline"},
              {kTgtAdmin, "-C", control(), "-e", "-c", root_ + "/targets.conf"},
              {tgtfix::kTgtadm, "-C", control(), "--op", "update", "--mode", "sys", "--name",
               "State", "-v", "ready"}}) {
            ksso::os::RunResult r = RunTool(line, 30000);
            ASSERT_TRUE(r.ok()) << line[0] << ": " << r.out << r.err;
        }
    }
};

TEST_F(TgtService, TgtsOwnStartAndReloadKeepOurExportsAndNoMore) {
    const std::string t = "iqn.2026-12.com.example.scsiserver:ks.snap.31";
    const std::string p = image("p.img", 16);
    std::string serialA, serialB;
    int lunA = 0, lunB = -1;
    {
        KsScsiSrvClient c;
        connect(c);
        lunA = exportFile(c, t, p, kA, &serialA);
        ASSERT_OK(createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, p), serialB, lunB));
        ASSERT_OK(mapHost(c, lunB, t, kB));
    }
    // The reload deletes every target its configuration does not name.
    reload();
    EXPECT_TRUE(readsCapacity(kA, t, lunA));
    EXPECT_TRUE(readsCapacity(kB, t, lunB));

    // A reboot: tgtd starts empty, and tgt's service brings the exports back
    // before the plug-in is called at all.
    serviceStart();
    const std::string show = tgtd_.show();
    EXPECT_TRUE(Has(show, "SCSI SN: " + serialA + "\n")) << show;
    EXPECT_TRUE(Has(show, "SCSI ID: " + ksso::os::GrantTag(kA) + "\n")) << show;
    EXPECT_TRUE(readsCapacity(kA, t, lunA));
    EXPECT_TRUE(readsCapacity(kB, t, lunB));
    EXPECT_FALSE(sees("iqn.2026-12.com.example:other", t));

    // The plug-in takes them as its own, and a revocation reaches tgt's
    // files: the next reload does not give A its access back.
    KsScsiSrvClient c;
    connect(c);
    ASSERT_OK(unmapHost(c, lunA, t, kA));
    ASSERT_OK(deleteLun(c, lunA, t));
    reload();
    EXPECT_FALSE(sees(kA, t));
    EXPECT_TRUE(readsCapacity(kB, t, lunB));

    ASSERT_OK(unmapHost(c, lunB, t, kB));
    ASSERT_OK(deleteLun(c, lunB, t));
    ASSERT_OK(deleteTarget(c, t));
    EXPECT_FALSE(std::filesystem::exists(stateDir() + "/tgt/conf/" + t + ".conf"));
    serviceStart();
    EXPECT_EQ(tgtd_.show(), "");
}

// tgt-admin hands the values of its files to a shell: what is unsafe there is
// refused before it reaches tgt or a file.
TEST_F(TgtService, ValuesAShellWouldReadAreRefused) {
    KsScsiSrvClient c;
    connect(c);
    const std::string t = "iqn.2026-12.com.example:ks.dev.2";
    const std::string p = image("p.img");
    const int lun = exportFile(c, t, p, kA);
    const std::string odd = image("p$(id).img");
    const std::string before = tgtd_.show();
    std::string serial;
    int other = -1;
    CLmError e = createLun(c, t, KsScsiServer::BStorHwSnap, HwProps(t, odd), serial, other);
    EXPECT_EQ(e.Code(), kInvalidRequest) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "cannot carry safely")) << e.AsString();
    e = mapHost(c, lun, t, "iqn.2026-12.com.example:x`id`");
    EXPECT_EQ(e.Code(), kInvalidRequest) << e.AsString();
    EXPECT_EQ(tgtd_.show(), before);
}

}  // namespace
