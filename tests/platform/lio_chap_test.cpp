// CHAP on the kernel target backend against a fake configfs: an ACL never
// admits a CHAP initiator without its account, a portal group is all CHAP or
// none, the accounts come back from chap.ini after a reboot, and no secret
// reaches a log, an error or a record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lio_support.h"

using namespace liofix;
using ksso::scsitarget::kInvalidRequest;

namespace {

const std::string kTarget = "iqn.2026-12.com.example:hw.snap1";
const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";
const std::string kSecretA = "secret-of-host-a-0123";
const std::string kSecretA2 = "new-secret-of-host-a-42";
const std::string kTargetSecret = "secret-of-the-target-77";

std::string OneWay(const std::string& secret = kSecretA) {
    return "[client 1]\ninitiator_iqn = " + kA + "\nuser = host-a\nsecret = " + secret + "\n";
}
std::string Mutual() {
    return OneWay() + "target_user = storage-a\ntarget_secret = " + kTargetSecret + "\n";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every file under `dir`, read whole.
std::string AllFiles(const std::string& dir) {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            std::ifstream in(e.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

class LioChap : public ::testing::Test {
protected:
    LioChap() : b(w.client()) {
        b.startService();
        b.addTarget(kTarget, "");
        lun = ExportLun(b, kTarget, w.backing("snap.img"));
    }

    std::string acl(const std::string& initiator) { return Tpg(kTarget) + "/acls/" + initiator; }
    std::string read(const std::string& path) { return w.configfs().Read(path); }
    std::string groupSwitch() { return read(Tpg(kTarget) + "/attrib/authentication"); }
    // The operations on configfs from here on, as "op path".
    std::vector<std::string>& record() {
        w.configfs().hook = [this](const std::string& op, const std::string& path) {
            ops.push_back(op + " " + path);
        };
        return ops;
    }
    size_t at(const std::string& op) {
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i] == op)
                return i;
        ADD_FAILURE() << "no " << op;
        return ops.size();
    }
    void expectNoSecret(const std::string& text) {
        for (const std::string& s : {kSecretA, kSecretA2, kTargetSecret})
            EXPECT_FALSE(Has(text, s)) << text;
    }

    LioWorld w;
    LioBackend& b;
    int lun = 0;
    std::vector<std::string> ops;
};

// The group demands CHAP before the ACL exists, and the ACL holds its
// account before a LUN is mapped into it: at no step does it admit host-a
// without CHAP. Revocation takes the ACL with its account.
TEST_F(LioChap, GrantDemandsTheAccountBeforeTheLunIsMapped) {
    struct Case {
        const char* name;
        std::string ini;
        std::string mutualUser, mutualSecret;
    };
    for (const Case& c : {Case{"one-way", OneWay(), "NULL", "NULL"},
                          Case{"mutual", Mutual(), "storage-a", kTargetSecret}}) {
        SCOPED_TRACE(c.name);
        w.setChap(c.ini);
        const bool demanded = groupSwitch() == "1";  // by the case before
        ops.clear();
        record();
        b.mapHost(lun, kTarget, kA);
        w.configfs().hook = nullptr;
        const std::string a = acl(kA);
        EXPECT_EQ(groupSwitch(), "1");
        EXPECT_EQ(read(a + "/attrib/authentication"), "1");
        EXPECT_EQ(read(a + "/auth/userid"), "host-a");
        EXPECT_EQ(read(a + "/auth/password"), kSecretA);
        EXPECT_EQ(read(a + "/auth/userid_mutual"), c.mutualUser);
        EXPECT_EQ(read(a + "/auth/password_mutual"), c.mutualSecret);
        const size_t made = at("mkdir " + a);
        if (!demanded) {
            EXPECT_LT(at("write " + Tpg(kTarget) + "/attrib/authentication"), made);
        }
        const size_t mapped = at("mkdir " + Mapped(kTarget, kA, lun));
        for (const char* f : {"/attrib/authentication", "/auth/userid", "/auth/password",
                              "/auth/userid_mutual", "/auth/password_mutual"}) {
            EXPECT_GT(at("write " + a + f), made) << f;
            EXPECT_LT(at("write " + a + f), mapped) << f;
        }
        expectNoSecret(w.log());
        expectNoSecret(AllFiles(w.settings().stateDir));
        b.unmapHost(lun, kTarget, kA);
        EXPECT_FALSE(w.configfs().exists(a));
    }
}

// The kernel demands CHAP per portal group: a grant that would mix is
// refused whichever side comes first, says why and what to change, and
// changes nothing.
TEST_F(LioChap, MixingChapAndNoChapInOneTargetIsRefused) {
    for (bool chapFirst : {true, false}) {
        SCOPED_TRACE(chapFirst ? "CHAP first" : "no CHAP first");
        w.setChap(OneWay());
        const std::string first = chapFirst ? kA : kB;
        const std::string second = chapFirst ? kB : kA;
        b.mapHost(lun, kTarget, first);
        const int other = ExportLun(b, kTarget, w.backing("other.img"));
        const std::set<std::string> before = w.configfs().Tree();
        try {
            b.mapHost(other, kTarget, second);
            ADD_FAILURE() << "mixed grant accepted";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), kInvalidRequest);
            const std::string m = f.what();
            EXPECT_TRUE(Has(m, kA) && Has(m, kB)) << m;
            EXPECT_TRUE(Has(m, "chap.ini [client 1]")) << m;  // where host-a's account is
            EXPECT_TRUE(Has(m, "give both an account in chap.ini")) << m;
            EXPECT_TRUE(Has(m, "nothing was changed")) << m;
            expectNoSecret(m);
        }
        EXPECT_EQ(w.configfs().Tree(), before);
        // With an account for both, it is granted.
        w.setChap(OneWay() + "[default]\nuser = everyone\nsecret = default-secret-0123\n");
        if (chapFirst) {
            b.mapHost(other, kTarget, second);
            EXPECT_EQ(read(acl(kB) + "/auth/userid"), "everyone");
            b.unmapHost(other, kTarget, second);
        }
        b.unmapHost(lun, kTarget, first);
        b.deleteLun(kTarget, other);
    }
}

// A move from an initiator without CHAP to one with it is no mix: the
// source's ACL goes with the move.
TEST_F(LioChap, MoveToAChapInitiatorReplacesTheGroupsRule) {
    w.setChap(OneWay());
    b.mapHost(lun, kTarget, kB);
    b.finish();  // the map's call ended
    EXPECT_EQ(groupSwitch(), "0");
    b.remapHost(lun, kTarget, kB, kA);
    EXPECT_FALSE(w.configfs().exists(acl(kB)));
    EXPECT_EQ(groupSwitch(), "1");
    EXPECT_EQ(read(acl(kA) + "/auth/password"), kSecretA);
}

// A failed write of a secret names the path and the kernel's words, never
// the secret, and the grant is withdrawn.
TEST_F(LioChap, FailedSecretWriteShowsNoSecret) {
    w.setChap(Mutual());
    for (const char* file : {"/auth/password", "/auth/password_mutual"}) {
        SCOPED_TRACE(file);
        const std::string broken = acl(kA) + file;
        w.configfs().hook = [&](const std::string& op, const std::string& path) {
            if (op == "write" && path == broken) {
                std::filesystem::remove(w.configfs().full(path));
                std::filesystem::create_directory(w.configfs().full(path));
            }
        };
        try {
            b.mapHost(lun, kTarget, kA);
            ADD_FAILURE() << "the grant succeeded";
        } catch (const Failure& f) {
            const std::string m = f.what();
            EXPECT_TRUE(Has(m, w.configfs().full(broken))) << m;
            EXPECT_TRUE(Has(m, "Is a directory")) << m;
            EXPECT_TRUE(Has(m, "withdrawn")) << m;
            expectNoSecret(m);
        }
        w.configfs().hook = nullptr;
        EXPECT_FALSE(w.configfs().exists(Mapped(kTarget, kA, lun)));
        expectNoSecret(w.log());
        std::filesystem::remove_all(w.configfs().full(acl(kA)));
    }
}

// The kernel forgets everything on a reboot; the records hold no secret, so
// the restore takes the accounts from chap.ini again.
TEST_F(LioChap, RestoreSetsTheAccountsAgainFromChapIni) {
    w.setChap(OneWay());
    b.mapHost(lun, kTarget, kA);
    b.finish();
    w.configfs().LoseEverything();
    w.setChap(OneWay(kSecretA2));  // changed while the machine was down
    w.client().startService();
    EXPECT_EQ(groupSwitch(), "1");
    EXPECT_EQ(read(acl(kA) + "/auth/password"), kSecretA2);
    EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kA, lun) + "/ksso"));
    expectNoSecret(AllFiles(w.settings().stateDir));
    expectNoSecret(w.log());
}

// Sessions that came in by an old account, or none, must not reach a new
// LUN: an ACL whose account differs from chap.ini's is made again (ending
// its sessions) with its LUNs; one that matches is left alone.
TEST_F(LioChap, ChangedAccountAdmitsTheInitiatorAgain) {
    w.setChap(OneWay());
    b.mapHost(lun, kTarget, kA);
    const int second = ExportLun(b, kTarget, w.backing("two.img"));
    record();
    b.mapHost(second, kTarget, kA);
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](const std::string& o) { return Has(o, "/auth/"); }),
              0);
    const int third = ExportLun(b, kTarget, w.backing("three.img"));
    w.setChap(OneWay(kSecretA2));
    ops.clear();
    b.mapHost(third, kTarget, kA);
    w.configfs().hook = nullptr;
    EXPECT_LT(at("rmdir " + acl(kA)), at("write " + acl(kA) + "/auth/password"));
    EXPECT_EQ(read(acl(kA) + "/auth/password"), kSecretA2);
    for (int l : {lun, second, third})
        EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kA, l) + "/ksso")) << l;
    // chap.ini drops the account: no CHAP demanded any more, of anyone.
    w.setChap("");
    b.unmapHost(third, kTarget, kA);
    b.mapHost(third, kTarget, kA);
    EXPECT_EQ(groupSwitch(), "0");
    EXPECT_EQ(read(acl(kA) + "/attrib/authentication"), "-1");
    EXPECT_TRUE(w.configfs().exists(Mapped(kTarget, kA, second) + "/ksso"));
}

// A chap.ini that cannot be trusted refuses the grant.
TEST_F(LioChap, UnsafeChapIniRefusesTheGrant) {
    w.setChap(OneWay());
    b.mapHost(lun, kTarget, kA);
    ::chmod((w.dir() + "/chap.ini").c_str(), 0644);
    const int other = ExportLun(b, kTarget, w.backing("other.img"));
    try {
        b.mapHost(other, kTarget, kA);
        ADD_FAILURE() << "granted with an unsafe chap.ini";
    } catch (const Failure& f) {
        const std::string m = f.what();
        EXPECT_TRUE(Has(m, "chap.ini")) << m;
        EXPECT_TRUE(Has(m, "nothing was changed")) << m;
    }
    EXPECT_FALSE(w.configfs().exists(Mapped(kTarget, kA, other)));
}

}  // namespace
