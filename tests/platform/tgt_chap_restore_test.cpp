// CHAP across a tgtd restart: the service start binds the accounts again from
// chap.ini before the names, and a grant made with CHAP never comes back
// without it. tgt's own configuration files admit nobody by name alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "tgtd_fixture.h"

using tgtchap::ChapEnv;
using tgtchap::Client;
using tgtchap::kHostA;
using tgtchap::kHostB;
using tgtchap::kSecretA;
using tgtchap::kSecretB;
using tgtchap::kTarget;
using tgtchap::Slurp;
using tgtfix::Has;

namespace {

const std::string kT2 = "iqn.2026-12.com.example:chap-t2";

class TgtChapRestore : public ChapEnv {};

TEST_F(TgtChapRestore, TheServiceStartBringsChapBackAndNeverRestoresWithoutIt) {
    writeChap(Client(1, kHostA, "host-a", kSecretA) + Client(2, kHostB, "host-b", kSecretB));
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, kTarget, image("a.img"), kHostA);
        exportFile(c, kT2, image("b.img"), kHostB);
    }
    // tgt's service would load these at boot: no secret, and no name of a
    // CHAP grant, which would admit by name until our service start.
    for (const std::string& t : {kTarget, kT2}) {
        const std::string conf = Slurp(stateDir() + "/tgt/conf/" + t + ".conf");
        ASSERT_TRUE(Has(conf, "<target " + t + ">")) << conf;
        EXPECT_FALSE(Has(conf, "initiator-name")) << conf;
    }

    // Host B's account is gone from chap.ini by the restart.
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    restartTgtd();
    KsScsiSrvClient c;
    connect(c);
    EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA)));
    EXPECT_FALSE(reads(kHostA, {})) << "restored with CHAP, not by name alone";
    EXPECT_FALSE(reads(kHostB, {}, 1, kT2)) << "not restored without CHAP";
    EXPECT_FALSE(reads(kHostB, As("host-b", kSecretB), 1, kT2));
    EXPECT_FALSE(Has(tgtd_.show(), kHostB)) << tgtd_.show();
    const std::string log = this->log();
    EXPECT_TRUE(Has(log, "were made with CHAP, and chap.ini gives that initiator no account"))
        << log;
    EXPECT_TRUE(Has(log, "map it again")) << log;
    for (const std::string& line : listLuns(c, kT2))
        EXPECT_FALSE(Has(line, kHostB)) << line;
}

// tgt bound to a chap.ini that cannot be read restores nothing of a CHAP
// grant, and keeps the record for the next start.
TEST_F(TgtChapRestore, AnUnreadableChapFileKeepsTheTargetForTheNextStart) {
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, kTarget, image("a.img"), kHostA);
    }
    ASSERT_EQ(::chmod((root_ + "/chap.ini").c_str(), 0644), 0);
    restartTgtd();
    {
        KsScsiSrvClient c;
        ASSERT_OK(c.Initialize("storage-a", "RAZiruda", 1));
        CLmError e = start(c);
        EXPECT_TRUE(e.IsError());
        EXPECT_TRUE(Has(e.AsString(), "chap.ini")) << e.AsString();
    }
    EXPECT_FALSE(Has(tgtd_.show(), kHostA)) << tgtd_.show();
    ASSERT_EQ(::chmod((root_ + "/chap.ini").c_str(), 0600), 0);
    KsScsiSrvClient c;
    connect(c);
    EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA)));
    EXPECT_FALSE(reads(kHostA, {}));
}

// After a reboot tgt's own service loads our configuration files before our
// service starts: a target with CHAP grants then admits nobody, and our
// service start binds the accounts, then the names.
TEST_F(TgtChapRestore, TgtsOwnServiceStartAdmitsNobodyUntilOurs) {
    constexpr const char* kTgtAdmin = "/usr/sbin/tgt-admin";
    if (::access(kTgtAdmin, X_OK) != 0)
        GTEST_SKIP() << "tgt-admin is not installed";
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, kTarget, image("a.img"), kHostA);
    }
    restartTgtd();
    std::ofstream(root_ + "/targets.conf") << "include " << stateDir() << "/tgt/conf/*.conf\n";
    ksso::os::RunResult r = tgtfix::RunTool(
        {kTgtAdmin, "-C", std::to_string(tgtd_.control()), "-e", "-c", root_ + "/targets.conf"},
        30000);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ASSERT_TRUE(Has(tgtd_.show(), kTarget)) << tgtd_.show();
    EXPECT_FALSE(reads(kHostA, {})) << "admitted by name alone before our service start";
    EXPECT_FALSE(reads(kHostA, As("host-a", kSecretA)));

    KsScsiSrvClient c;
    connect(c);
    EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA)));
    EXPECT_FALSE(reads(kHostA, {}));
}

}  // namespace
