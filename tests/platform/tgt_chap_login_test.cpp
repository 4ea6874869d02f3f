// CHAP on the targets the backend grants, as a mount host meets it: libiscsi
// logs in to a private tgtd with and without the accounts of chap.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/core/RecordStore.h"
#include "tgtd_fixture.h"

using tgtchap::ChapEnv;
using tgtchap::Client;
using tgtchap::kHostA;
using tgtchap::kHostB;
using tgtchap::kSecretA;
using tgtchap::kSecretB;
using tgtchap::kStorageSecret;
using tgtchap::kTarget;
using tgtfix::Has;

namespace {

class TgtChapLogin : public ChapEnv {};

// Only the account's user with its secret gets in; the unmap takes the
// account away with the name.
TEST_F(TgtChapLogin, AGrantAdmitsOnlyTheAccountsSecretUntilItIsRevoked) {
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    KsScsiSrvClient c;
    connect(c);
    const int lun = exportFile(c, kTarget, image("a.img"), kHostA);
    ASSERT_EQ(lun, 1);
    struct Case {
        const char* what;
        std::vector<std::string> chap;
    };
    const std::vector<Case> refused = {
        {"no CHAP", {}},
        {"another user with the secret", As("host-b", kSecretA)},
        {"the user with a wrong secret", As("host-a", "host-a-secret-0124")},
    };
    for (const Case& k : refused)
        EXPECT_FALSE(reads(kHostA, k.chap)) << k.what;
    EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA))) << "the right secret";
    EXPECT_FALSE(reads(kHostB, As("host-a", kSecretA))) << "the account without a granted name";

    EXPECT_OK(unmapHost(c, lun, kTarget, kHostA));
    EXPECT_FALSE(reads(kHostA, As("host-a", kSecretA))) << "revoked";
    const std::string shown = tgtd_.show();
    ASSERT_TRUE(Has(shown, kTarget)) << "tgtd still answers";
    EXPECT_FALSE(Has(shown, "host-a\n")) << shown;
    EXPECT_FALSE(Has(accounts(), "host-a")) << "made by us and bound nowhere: deleted";
}

// A remap hands the LUN to the destination's account and takes the
// source's away, name and account.
TEST_F(TgtChapLogin, ARemapMovesTheAccountWithTheGrant) {
    writeChap(Client(1, kHostA, "host-a", kSecretA) + Client(2, kHostB, "host-b", kSecretB));
    KsScsiSrvClient c;
    connect(c);
    const int lun = exportFile(c, kTarget, image("a.img"), kHostA);
    ASSERT_OK(remap(c, lun, kTarget, kHostA, kHostB));
    EXPECT_TRUE(reads(kHostB, As("host-b", kSecretB)));
    EXPECT_FALSE(reads(kHostB, {}));
    EXPECT_FALSE(reads(kHostA, As("host-a", kSecretA)));
    const std::string shown = tgtd_.show();
    ASSERT_TRUE(Has(shown, kTarget)) << "tgtd still answers";
    EXPECT_FALSE(Has(shown, "host-a\n")) << shown;
    EXPECT_FALSE(Has(accounts(), "host-a")) << accounts();

    // The last grant goes: no account is left bound or in tgtd.
    EXPECT_OK(unmapHost(c, lun, kTarget, kHostB));
    const std::string after = tgtd_.show();
    ASSERT_TRUE(Has(after, kTarget)) << "tgtd still answers";
    EXPECT_FALSE(Has(after.substr(after.find("Account information:")), "        ")) << after;
    EXPECT_FALSE(Has(accounts(), "    ")) << accounts();
}

// An account deleted by hand leaves the granted name admitted alone: the
// next full listing (at the latest a service start a minute after the last)
// binds it again.
TEST_F(TgtChapLogin, AnAccountDeletedByHandIsBoundAgain) {
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, kTarget, image("a.img"), kHostA);
    }
    ASSERT_TRUE(
        tgtfix::RunTool({tgtfix::kTgtadm, "-C", std::to_string(tgtd_.control()), "--lld", "iscsi",
                         "--op", "delete", "--mode", "account", "--user", "host-a"})
            .ok());
    ASSERT_TRUE(reads(kHostA, {})) << "the name alone admits now";
    {
        ksso::scsitarget::RecordStore store(stateDir());
        auto last = store.lastFullListing();
        ASSERT_TRUE(last.has_value());
        last->bootSeconds -= 61;
        store.setLastFullListing(*last);
    }
    KsScsiSrvClient c;
    connect(c);
    EXPECT_FALSE(reads(kHostA, {}));
    EXPECT_TRUE(reads(kHostA, As("host-a", kSecretA)));
    EXPECT_TRUE(Has(log(), "was not bound to")) << log();
}

// The target proves itself with the target account; an initiator that
// expects another secret refuses it.
TEST_F(TgtChapLogin, MutualChapAnswersWithTheTargetAccount) {
    writeChap(Client(1, kHostA, "host-a", kSecretA, "storage-a", kStorageSecret));
    KsScsiSrvClient c;
    connect(c);
    exportFile(c, kTarget, image("a.img"), kHostA);
    std::vector<std::string> chap = As("host-a", kSecretA);
    chap.push_back("LIBISCSI_CHAP_TARGET_USERNAME=storage-a");
    std::vector<std::string> wrong = chap;
    wrong.push_back("LIBISCSI_CHAP_TARGET_PASSWORD=storage-secret-89ac");
    chap.push_back("LIBISCSI_CHAP_TARGET_PASSWORD=" + kStorageSecret);
    EXPECT_TRUE(reads(kHostA, chap));
    EXPECT_FALSE(reads(kHostA, wrong)) << "the target's secret is not the one expected";
    EXPECT_TRUE(Has(tgtd_.show(), "storage-a (outgoing)")) << tgtd_.show();
}

// The account is made anew with chap.ini's secret once per connection, so
// that a changed secret takes effect, and stays bound to the targets that
// already had it.
TEST_F(TgtChapLogin, AChangedSecretTakesEffectAtTheNextConnection) {
    const std::string t2 = "iqn.2026-12.com.example:chap-t2";
    writeChap("[default]\nuser = shared\nsecret = " + kSecretA + "\n");
    {
        KsScsiSrvClient c;
        connect(c);
        exportFile(c, kTarget, image("a.img"), kHostA);
    }
    ASSERT_TRUE(reads(kHostA, As("shared", kSecretA)));
    writeChap("[default]\nuser = shared\nsecret = " + kSecretB + "\n");
    KsScsiSrvClient c;
    connect(c);
    exportFile(c, t2, image("b.img"), kHostB);
    EXPECT_TRUE(reads(kHostB, As("shared", kSecretB), 1, t2));
    EXPECT_TRUE(reads(kHostA, As("shared", kSecretB))) << "the first target has it again";
    EXPECT_FALSE(reads(kHostA, As("shared", kSecretA))) << "the old secret";
    EXPECT_FALSE(reads(kHostA, {})) << "never by name alone";
}

// tgt binds accounts per target: what it cannot carry is refused, with
// nothing changed and the fix in the message.
TEST_F(TgtChapLogin, GrantsThatTgtCannotKeepApartAreRefused) {
    const std::string hostC = "iqn.2026-12.com.example:host-c";
    writeChap(Client(1, kHostA, "host-a", kSecretA, "storage-a", kStorageSecret) +
              Client(3, hostC, "host-c", kSecretB, "storage-c", "storage-secret-cdef"));
    KsScsiSrvClient c;
    connect(c);
    const std::string plain = "iqn.2026-12.com.example:plain";
    const int lun = exportFile(c, plain, image("p.img"), kHostB);
    exportFile(c, kTarget, image("a.img"), kHostA);
    struct Case {
        const char* what;
        std::string target;
        std::string initiator;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"CHAP beside a grant without", plain, kHostA, "admits '" + kHostB + "' without CHAP"},
        {"no CHAP beside a grant with", kTarget, kHostB, "admits '" + kHostA + "' with CHAP"},
        {"two target accounts", kTarget, hostC, "one outgoing account"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string before = tgtd_.show();
        CLmError e = mapHost(c, 1, k.target, k.initiator);
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(Has(e.AsString(), k.says)) << e.AsString();
        EXPECT_TRUE(Has(e.AsString(), "chap.ini")) << e.AsString();
        EXPECT_EQ(tgtd_.show(), before);
    }
    EXPECT_TRUE(reads(kHostB, {}, lun, plain)) << "the grant without CHAP is as it was";
}

// A chap.ini that cannot be read fails the grant with its reason; the name is
// not bound without the account the file might give it.
TEST_F(TgtChapLogin, AnUnreadableChapFileFailsTheGrant) {
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    ASSERT_EQ(::chmod((root_ + "/chap.ini").c_str(), 0644), 0);
    KsScsiSrvClient c;
    const int lun = lunToGrant(c);
    ASSERT_FALSE(HasFailure());
    CLmError e = mapHost(c, lun, kTarget, kHostA);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "chap.ini")) << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "nothing was changed")) << e.AsString();
    EXPECT_FALSE(Has(tgtd_.show(), kHostA)) << tgtd_.show();
}

// An account that a target of someone else's binds is left alone.
TEST_F(TgtChapLogin, AnAccountBoundToAForeignTargetIsRefused) {
    writeChap(Client(1, kHostA, "host-a", kSecretA));
    ASSERT_TRUE(tgtd_.tgtadm({"--op", "new", "--mode", "target", "--tid", "40", "-T",
                              "iqn.2026-12.com.example:foreign"}));
    ASSERT_TRUE(tgtd_.tgtadm(
        {"--op", "new", "--mode", "account", "--user", "host-a", "--password", "theirs-0123456"}));
    ASSERT_TRUE(
        tgtd_.tgtadm({"--op", "bind", "--mode", "account", "--tid", "40", "--user", "host-a"}));
    KsScsiSrvClient c;
    const int lun = lunToGrant(c);
    ASSERT_FALSE(HasFailure());
    CLmError e = mapHost(c, lun, kTarget, kHostA);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), "does not manage")) << e.AsString();
    EXPECT_FALSE(reads(kHostA, As("host-a", kSecretA)));
    EXPECT_FALSE(reads(kHostA, {})) << "not admitted by name either";
}

}  // namespace
