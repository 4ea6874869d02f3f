// Where a CHAP secret may go: to tgtd, and nowhere else. Through tgtadm it
// would be on a command line, so that is refused unless /proc hides our
// processes; whichever way it goes, our log shows ******** in its place.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "os/PlatformLog.h"
#include "os/ProcVisibility.h"
#include "scsitarget/tgt/Tgtadm.h"
#include "tgtd_fixture.h"

using ksso::scsitarget::Tgtadm;
using tgtchap::ChapEnv;
using tgtchap::Client;
using tgtchap::kHostA;
using tgtchap::kSecretA;
using tgtchap::kStorageSecret;
using tgtchap::kTarget;
using tgtchap::Slurp;
using tgtfix::Has;

namespace {

class TgtChapSecrecy : public ChapEnv {
protected:
    // tgtadm, never the socket, logging at debug to the test's log file.
    Tgtadm viaTgtadm(const std::string& mountInfo) {
        ksso::os::LogSettings settings;
        settings.level = ksso::os::LogLevel::Debug;
        settings.file = logFile();
        Tgtadm t(tgtfix::kTgtadm, tgtd_.control(), std::chrono::milliseconds(10000),
                 Tgtadm::kListingCapBytes,
                 std::make_shared<const ksso::os::PlatformLog>(settings, "tgt"));
        t.setMountInfo(mountInfo);
        return t;
    }
    std::string mountInfo(const std::string& options) {
        const std::string path = root_ + "/mountinfo";
        std::ofstream(path) << "22 28 0:21 / /proc rw,relatime - proc proc " << options << "\n";
        return path;
    }
};

TEST_F(TgtChapSecrecy, TgtadmCarriesASecretOnlyWhileProcHidesOurProcesses) {
    Tgtadm open = viaTgtadm(mountInfo("rw"));
    try {
        open.newAccount("host-a", kSecretA);
        ADD_FAILURE() << "a secret on tgtadm's command line while /proc shows it";
    } catch (const ksso::scsitarget::TgtadmError& e) {
        const std::string why = e.what();
        EXPECT_TRUE(Has(why, "without hidepid")) << why;
        EXPECT_TRUE(Has(why, "hidepid=invisible")) << why;
        EXPECT_TRUE(Has(why, ksso::scsitarget::TgtdSocket::kTestedVersion)) << why;
    }
    EXPECT_FALSE(Has(accounts(), "host-a")) << "nothing was run";

    Tgtadm hidden = viaTgtadm(mountInfo("rw,hidepid=invisible"));
    hidden.newAccount("host-a", kSecretA);
    EXPECT_EQ(hidden.showAccounts(), std::vector<std::string>{"host-a"});
    try {
        hidden.newAccount("host-a", kSecretA);  // tgt refuses a second one
        ADD_FAILURE() << "tgt took the same account twice";
    } catch (const ksso::scsitarget::TgtadmError& e) {
        EXPECT_EQ(e.code(), ksso::scsitarget::kExists) << e.what();
        EXPECT_FALSE(Has(e.what(), kSecretA)) << e.what();
        EXPECT_TRUE(Has(e.what(), "--password ********")) << e.what();
    }
    const std::string log = this->log();
    EXPECT_TRUE(Has(log, "--password ********")) << log;
    EXPECT_FALSE(Has(log, kSecretA)) << log;
}

// The backend through tgtadm: refused with the fix while this machine's
// /proc shows every process's arguments, carried out when it does not.
TEST_F(TgtChapSecrecy, TheBackendThroughTgtadmFollowsThisHostsProc) {
    writeRegistry("sTgtTransport = tgtadm\n[Log]\nsLogFile = " + logFile() + "\nnLogLevel = 3\n");
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    KsScsiSrvClient c;
    const int lun = lunToGrant(c);
    ASSERT_FALSE(HasFailure());
    CLmError e = mapHost(c, lun, kTarget, kHostA);
    if (ksso::os::CheckProcVisibility(ksso::os::kMountInfo).hidden) {
        EXPECT_FALSE(e.IsError()) << e.AsString();
        EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA)));
    } else {
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(Has(e.AsString(), "hidepid")) << e.AsString();
        EXPECT_FALSE(reads(kHostA, As("host-a", kSecretA)));
    }
    EXPECT_FALSE(reads(kHostA, {})) << "never by name alone";
    EXPECT_FALSE(Has(log(), kSecretA));
}

// Map and unmap with mutual CHAP, then every trace: our log at debug (with
// each request sent to tgtd), the messages, and every file under the state
// directory (records, tgt's configuration files, marks).
TEST_F(TgtChapSecrecy, NoSecretIsLeftInAnyLogRecordOrFile) {
    writeChap(Client(1, kHostA, "host-a", kSecretA, "storage-a", kStorageSecret));
    std::string messages;
    std::string mapped;  // the state directory while granted
    {
        KsScsiSrvClient c;
        connect(c);
        const int lun = exportFile(c, kTarget, image("a.img"), kHostA);
        ASSERT_TRUE(
            reads(kHostA, {"LIBISCSI_CHAP_USERNAME=host-a", "LIBISCSI_CHAP_PASSWORD=" + kSecretA}));
        for (const std::string& line : listLuns(c, kTarget))
            messages += line + "\n";
        mapped = stateFiles();
        EXPECT_OK(unmapHost(c, lun, kTarget, kHostA));
        messages += mapHost(c, 9, kTarget, kHostA).AsString();  // a refusal's text
    }
    const std::string log = this->log();
    ASSERT_TRUE(Has(log,
                    "sent to tgtd: tgtadm --op new --mode account --user host-a "
                    "--password ********"))
        << log;
    ASSERT_TRUE(Has(log, "storage-a")) << log;
    ASSERT_TRUE(Has(mapped, "chap 1 " + kHostA)) << mapped;  // the flag, not the secret
    const std::string files = mapped + stateFiles();
    for (const std::string& secret : {kSecretA, kStorageSecret})
        for (const std::string& where : {log, files, messages})
            EXPECT_FALSE(Has(where, secret)) << where;
}

}  // namespace
