// The CHAP flag of a grant in the record (never a secret), and what tgt's own
// configuration files make of it: no name of a grant made with CHAP.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/TargetRecord.h"
#include "scsitarget/tgt/TgtConf.h"

using namespace ksso::scsitarget;

namespace {

const std::string kA = "iqn.2026-12.com.example:host-a";
const std::string kB = "iqn.2026-12.com.example:host-b";

// The record's checksum line: FNV-1a, 64 bits, in hex.
std::string Checksum(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TargetRecord Shared() {
    TargetRecord r("iqn.2026-12.com.example:t1");
    r.addLun(LunRecord(1, "s1", "/tmp/a.img", {kA}));
    r.addLun(LunRecord(2, "s2", "/tmp/a.img", {kB}));
    r.lun(1)->chapGrants = {kA};
    r.lun(2)->pendingGrants = {kA};
    r.lun(2)->holder = "token-1";
    r.lun(2)->chapGrants = {kA};
    return r;
}

TEST(TgtChapRecord, TheFlagIsKeptAcrossAWriteAndOnlyWithItsGrant) {
    const TargetRecord r = Shared();
    const TargetRecord back = ParseRecord(FormatRecord(r));
    EXPECT_EQ(FormatRecord(back), FormatRecord(r));
    EXPECT_TRUE(back.lun(1)->withChap(kA));
    EXPECT_TRUE(back.lun(2)->withChap(kA)) << "a pending grant's flag";
    EXPECT_FALSE(back.lun(2)->withChap(kB));
    EXPECT_EQ(back.chapInitiators(), std::set<std::string>{kA});

    // A grant that goes takes its flag with it.
    TargetRecord revoked = r;
    revoked.lun(1)->grants.clear();
    revoked.lun(2)->pendingGrants.clear();
    EXPECT_FALSE(Has(FormatRecord(revoked), "chap ")) << FormatRecord(revoked);
    EXPECT_TRUE(revoked.chapInitiators().empty());
}

TEST(TgtChapRecord, OlderRecordsReadAndAStrayFlagIsDamage) {
    TargetRecord plain("iqn.2026-12.com.example:t1");
    plain.addLun(LunRecord(1, "s1", "/tmp/a.img", {kA}));
    const std::string text = FormatRecord(plain);
    EXPECT_FALSE(Has(text, "chap")) << "a record without CHAP is written as before";
    EXPECT_TRUE(ParseRecord(text).chapInitiators().empty());
    EXPECT_TRUE(
        ParseRecord("ksso-tgt-target 1\ntarget iqn.x:t\nlun 1 s1 /tmp/a.img\ngrant 1 " + kA + "\n")
            .chapInitiators()
            .empty());
    // Flags without their grant, or twice, under a checksum that matches.
    const std::string body = text.substr(0, text.rfind("end "));
    const std::vector<std::string> stray = {
        "chap 1 " + kB + "\n", "chap 1 " + kA + "\nchap 1 " + kA + "\n", "chap 2 " + kA + "\n"};
    for (const std::string& bad : stray) {
        const std::string lines = body + bad;
        EXPECT_THROW(ParseRecord(lines + "end " + Checksum(lines) + "\n"), Failure) << bad;
    }
    EXPECT_NO_THROW(ParseRecord(body + "chap 1 " + kA + "\nend " +
                                Checksum(body + "chap 1 " + kA + "\n") + "\n"));
}

// tgt's service loads these files at boot, before our service start binds
// any account: a name that needs CHAP is not in them.
TEST(TgtChapRecord, TgtsConfigurationAdmitsNoNameOfAGrantWithChap) {
    TargetRecord r("iqn.2026-12.com.example:t1");
    r.addLun(LunRecord(1, "s1", "/tmp/a.img", {kA}));
    r.lun(1)->chapGrants = {kA};
    const std::string conf = FormatTgtConf(r);
    EXPECT_FALSE(Has(conf, "initiator-name")) << conf;
    EXPECT_TRUE(Has(conf, "initiator-address 0.0.0.0/32")) << conf;
    EXPECT_TRUE(Has(conf, "lun 1")) << conf;

    // Granted without CHAP before, with it after: the common file, written
    // between the two, names it neither.
    TargetRecord before = r;
    before.lun(1)->chapGrants.clear();
    EXPECT_TRUE(Has(FormatTgtConf(before), "initiator-name " + kA));
    EXPECT_FALSE(Has(FormatTgtConf(ConfCommon(before, r)), "initiator-name"));
    EXPECT_FALSE(Has(FormatTgtConf(ConfCommon(r, before)), "initiator-name"));
    EXPECT_TRUE(ConfWithin(r, before));
    EXPECT_FALSE(ConfWithin(before, r));
}

}  // namespace
