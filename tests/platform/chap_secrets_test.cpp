// chap.ini: which accounts an initiator name gets, the files that are not
// read because someone else could have read or changed them, the accounts
// that targets or initiators would refuse or mangle, and that no message
// and no redacted text shows a secret.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/ChapSecrets.h"
#include "config/IniFile.h"

using ksso::config::ChapCredentials;
using ksso::config::ChapSecrets;
using ksso::config::ConfigError;
using ksso::config::IniFile;
using ksso::config::RedactSecrets;

namespace {

namespace fs = std::filesystem;

// Each secret is long enough for the 12-byte minimum, and none contains another, so a redacted or
// leaked one can be told apart.
const std::string kSevenSecret = "seven-secret-0123";
const std::string kStorageSecret = "storage-a-secret";
const std::string kDefaultSecret = "default-secret-99";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test its own directory with no chap.ini in it. Tests write the file, then call load()
// or loadError(), which read it anew each time.
class ChapFile : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into
        // it.
        char dir[] = "/tmp/ksso-chap-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path() const { return dir_ + "/chap.ini"; }
    // The old file is unlinked first because an earlier case may have left a symbolic link, a
    // read-only file or one with another owner. Writing through the link would change its target
    // instead. The chmod then sets the exact mode, whatever the umask made of it.
    void write(const std::string& text, mode_t mode = 0600) {
        ::unlink(path().c_str());
        std::ofstream(path()) << text;
        ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    }
    // clients.ini as the storage host keeps it: client 8's initiator is there.
    ChapSecrets load() const {
        // The second argument is a function that yields the parsed clients.ini. Its [client 8]
        // supplies the initiator name that a [client 8] in chap.ini may leave out.
        return ChapSecrets::Load(path(), [] {
            return IniFile::Parse(
                "[client 8]\ndevsnap_initiator_iqn = iqn.2026-12.com.example:eight\n",
                "clients.ini");
        });
    }
    // The ConfigError of loading, or "" when it loads.
    std::string loadError() const {
        // Only ConfigError is turned into text. Another exception type escapes and fails the test,
        // so a wrong kind of error is not taken for a refusal.
        try {
            load();
        } catch (const ConfigError& e) {
            return e.what();
        }
        return "";
    }

    std::string dir_;
};

TEST_F(ChapFile, EachInitiatorGetsItsOwnSectionElseTheDefault) {
    write(
        "[default]\n"
        "user = storage-chap\n"
        "secret = " +
        kDefaultSecret +
        "\n"
        "[client 7]\n"
        "initiator_iqn = iqn.2026-12.com.example:seven\n"
        "user = host7\n"
        "secret = " +
        kSevenSecret +
        "\n"
        "target_user = storage-a\n"
        "target_secret = " +
        kStorageSecret +
        "\n"
        "[client 8]                ; its initiator comes from clients.ini\n"
        "user = host8\n"
        "secret = eight-secret-0123\n"
        "[client 9]                ; no CHAP for this one, whatever [default] says\n"
        "initiator_iqn = iqn.2026-12.com.example:nine\n"
        "user =\n"
        "secret =\n");
    const ChapSecrets chap = load();
    EXPECT_FALSE(chap.empty());

    // The expected values for one initiator; origin is the part that follows the path of chap.ini
    // and a blank.
    struct Case {
        std::string initiator, user, secret, targetUser, targetSecret, origin;
    };
    // The nine case tells an empty account from a missing one: its section exists, so the lookup
    // stops there with no user and does not fall back to [default]. The other case has no section
    // and does get the default account.
    const Case cases[] = {
        {"iqn.2026-12.com.example:seven", "host7", kSevenSecret, "storage-a", kStorageSecret,
         "[client 7] (line 4)"},
        {"iqn.2026-12.com.example:eight", "host8", "eight-secret-0123", "", "", "[client 8]"},
        {"iqn.2026-12.com.example:nine", "", "", "", "", "[client 9]"},
        {"iqn.2026-12.com.example:other", "storage-chap", kDefaultSecret, "", "", "[default]"},
        // Names are matched exactly, as tgt matches them.
        {"iqn.2026-12.com.example:SEVEN", "storage-chap", kDefaultSecret, "", "", "[default]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initiator);
        const ChapCredentials got = chap.lookup(c.initiator);
        EXPECT_EQ(got.initiator.user, c.user);
        EXPECT_EQ(got.initiator.secret, c.secret);
        EXPECT_EQ(got.target.user, c.targetUser);
        EXPECT_EQ(got.target.secret, c.targetSecret);
        // CHAP is on exactly when the initiator's account has a user, and mutual exactly when the
        // target's has one. For seven both hold, for eight only the first, for nine neither.
        EXPECT_EQ(got.enabled(), !c.user.empty());
        EXPECT_EQ(got.mutual(), !c.targetUser.empty());
        EXPECT_TRUE(Has(got.origin, path() + " " + c.origin)) << got.origin;
    }
    // redact knows the secrets of every section, not just those of one looked-up initiator. Each
    // becomes eight asterisks whatever its length, so the length is not shown either.
    EXPECT_EQ(chap.redact("a " + kSevenSecret + " b " + kStorageSecret + " c " + kDefaultSecret),
              "a ******** b ******** c ********");
}

TEST_F(ChapFile, NoFileOrNoAccountMeansNoChap) {
    // SetUp makes only the directory, so at this point there is no chap.ini at all; that is not an
    // error.
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(load().lookup("iqn.2026-12.com.example:seven").enabled());
    // A file whose only account is blank counts as empty too, so a section can be kept with its
    // values cleared.
    write("# kept for later\n[default]\nuser =\nsecret =\n");
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(load().lookup("iqn.2026-12.com.example:seven").enabled());
}

// Reading KSSO_CONFIG_DIR's chap.ini, and clients.ini beside it.
TEST_F(ChapFile, LoadReadsTheConfigurationDirectory) {
    ::setenv("KSSO_CONFIG_DIR", dir_.c_str(), 1);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the lookup reads it.
    std::ofstream(dir_ + "/clients.ini")
        << "[client 8]\ndevsnap_initiator_iqn = iqn.2026-12.com.example:eight\n";
    write("[client 8]\nuser = host8\nsecret = eight-secret-0123\n");
    // The name eight appears only in clients.ini and the account only in chap.ini, so the right
    // user proves that both files were read and joined by client number.
    const ChapCredentials got = ksso::config::LookupChap("iqn.2026-12.com.example:eight");
    ::unsetenv("KSSO_CONFIG_DIR");
    EXPECT_EQ(got.initiator.user, "host8");
}

TEST_F(ChapFile, FilesOthersCouldReadOrReplaceAreRefused) {
    // The text is valid in each case, so a refusal can only come from the file's mode, owner or
    // type.
    const std::string good = "[default]\nuser = storage-chap\nsecret = " + kDefaultSecret + "\n";
    // One way to place the file. arrange puts it at path(), and says is a part of the expected
    // message.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* says;  // empty: read
    };
    const Case cases[] = {
        {"mode 600", [&] { write(good, 0600); }, ""},
        {"mode 400", [&] { write(good, 0400); }, ""},
        {"readable by its group", [&] { write(good, 0640); }, "chmod 600"},
        {"readable by others", [&] { write(good, 0604); }, "has mode 0604"},
        {"writable by others", [&] { write(good, 0602); }, "chmod 600"},
        {"owned by another user",
         [&] {
             // The mode is correct here, leaving the owner as the only thing wrong. Giving a file
             // to another user needs root. An ASSERT inside the lambda leaves only the lambda,
             // after recording the failure.
             write(good, 0600);
             ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
         },
         "belongs to uid 65534"},
        {"a link to a good file",
         [&] {
             std::ofstream(dir_ + "/real.ini") << good;
             ::chmod((dir_ + "/real.ini").c_str(), 0600);
             ::unlink(path().c_str());
             // The link's target has mode 0600 and would be accepted by itself, so it is the link
             // that is refused.
             ASSERT_EQ(::symlink((dir_ + "/real.ini").c_str(), path().c_str()), 0);
         },
         "symbolic link"},
        {"a directory",
         [&] {
             ::unlink(path().c_str());
             // Mode 0700 gives the group and others nothing, so the message has to be about the
             // type and not the mode.
             ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
         },
         "not a regular file"},
    };
    // The cases share one path and run in order. write() clears what a file or link case left, and
    // the rmdir at the end removes the directory case while failing harmlessly on the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::string error = loadError();
        if (std::string(c.says).empty()) {
            EXPECT_EQ(error, "");
        } else {
            // A refusal must give the reason and the path, and must not quote the secret that the
            // file holds.
            EXPECT_TRUE(Has(error, c.says)) << error;
            EXPECT_TRUE(Has(error, path())) << error;
            EXPECT_FALSE(Has(error, kDefaultSecret)) << error;
        }
        ::rmdir(path().c_str());
    }
}

// What is refused, at which line, and never with the secret in the message.
TEST_F(ChapFile, AccountsTargetsOrInitiatorsWouldRefuseOrMangleAreErrors) {
    const std::string s = "a-secret-value-42";  // 17 bytes
    // One chap.ini text, with the line the error must name and a part of its wording.
    struct Case {
        const char* what;
        std::string text;
        int line;  // 0: loads
        const char* says;
    };
    const std::vector<Case> cases = {
        {"user without secret", "[default]\nuser = u1\n", 2, "has no secret"},
        {"secret without user", "[default]\nsecret = " + s + "\n", 2, "has no user"},
        {"a comment where the secret goes", "[default]\nuser = u1\nsecret = #" + s + "\n", 2,
         "has no secret"},
        {"11-byte secret", "[default]\nuser = u1\nsecret = 0123456789a\n", 3, "at least 12"},
        {"12-byte secret", "[default]\nuser = u1\nsecret = 0123456789ab\n", 0, ""},
        {"255-byte secret", "[default]\nuser = u1\nsecret = " + std::string(255, 'x') + "\n", 0,
         ""},
        {"256-byte secret", "[default]\nuser = u1\nsecret = " + std::string(256, 'x') + "\n", 3,
         "more than the 255"},
        {"256-byte user", "[default]\nuser = " + std::string(256, 'u') + "\nsecret = " + s + "\n",
         2, "more than the 255"},
        {"blank in a secret", "[default]\nuser = u1\nsecret = a-secret value-42\n", 3,
         "other than letters"},
        {"comma in a user", "[default]\nuser = u1,u2\nsecret = " + s + "\n", 2,
         "other than letters"},
        {"quote in a secret", "[default]\nuser = u1\nsecret = a-secret'value-42\n", 3,
         "other than letters"},
        {"secret starting with NULL", "[default]\nuser = u1\nsecret = NULL-secret-value\n", 3,
         "starts with NULL"},
        {"target account without own account",
         "[default]\ntarget_user = t1\ntarget_secret = " + s + "\n", 2, "mutual CHAP starts"},
        {"target secret equal to own",
         "[default]\nuser = u1\nsecret = " + s + "\ntarget_user = t1\ntarget_secret = " + s + "\n",
         5, "different secrets"},
        {"target user without target secret",
         "[default]\nuser = u1\nsecret = " + s + "\ntarget_user = t1\n", 4, "has no target_secret"},
        {"one user, two secrets",
         "[default]\nuser = u1\nsecret = " + s +
             "\n[client 7]\ninitiator_iqn = iqn.x:7\nuser = u1\nsecret = other-secret-value\n",
         6, "another secret than at line 2"},
        {"one user, one secret, two sections",
         "[default]\nuser = u1\nsecret = " + s +
             "\n[client 7]\ninitiator_iqn = iqn.x:7\nuser = u1\nsecret = " + s + "\n",
         0, ""},
        {"a target user that is also an initiator's, with another secret",
         "[client 7]\ninitiator_iqn = iqn.x:7\nuser = u7\nsecret = " + s +
             "\ntarget_user = t1\ntarget_secret = other-secret-value\n"
             "[client 9]\ninitiator_iqn = iqn.x:9\nuser = t1\nsecret = third-secret-value\n",
         9, "another secret"},
        {"two sections for one initiator",
         "[client 7]\ninitiator_iqn = iqn.2026-12.com.example:eight\nuser = u7\nsecret = " + s +
             "\n[client 8]\nuser = u8\nsecret = other-secret-value\n",
         5, "keep one section per initiator"},
        {"client without initiator", "[client 5]\nuser = u5\nsecret = " + s + "\n", 1,
         "names no initiator"},
        {"initiator name with a blank",
         "[client 5]\ninitiator_iqn = iqn.x 5\nuser = u5\nsecret = " + s + "\n", 2,
         "initiator_iqn in [client 5]"},
        {"unknown key", "[default]\nuser = u1\npassword = " + s + "\n", 3, "unknown key"},
        {"unknown section", "[client]\nuser = u1\n", 1, "unknown section"},
        {"line without '='", "[default]\nuser = u1\n" + s + "\n", 3, "malformed line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each text replaces the one before it completely, so no account carries over into the
        // next case.
        write(c.text);
        const std::string error = loadError();
        if (c.line == 0) {
            EXPECT_EQ(error, "");
            continue;
        }
        // The colon after the number keeps a shorter number from matching a longer one, such as 1
        // against 10.
        EXPECT_TRUE(Has(error, path() + " line " + std::to_string(c.line) + ": ")) << error;
        EXPECT_TRUE(Has(error, c.says)) << error;
        // These are the secrets the refused texts use, including the ones that are too short or
        // too long. The last case matters most: its malformed line is the secret itself, so the
        // message must not quote the line, although the same error for clients.ini does.
        for (const std::string& secret : {s, std::string("other-secret-value"),
                                          std::string("0123456789a"), std::string(256, 'x')})
            EXPECT_FALSE(Has(error, secret)) << error;
    }
}

TEST(ChapRedaction, HidesEverySecretWholeWhereverItStands) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string shown;
    };
    // In the second case, replacing the shorter secret first would give "x ********-more y" and
    // leave the end of the longer one in view. Two secrets side by side become two masks, 16
    // asterisks. An empty secret has to be passed over, since an empty text matches at every
    // position.
    const Case cases[] = {
        {"-v abcdefghijkl -v abcdefghijkl", {"abcdefghijkl"}, "-v ******** -v ********"},
        // The longer secret holds the shorter: it goes whole, first.
        {"x abcdefghijkl-more y", {"abcdefghijkl", "abcdefghijkl-more"}, "x ******** y"},
        {"password=abcdefghijklabcdefghijkl", {"abcdefghijkl"}, "password=****************"},
        {"nothing to hide", {}, "nothing to hide"},
        {"nothing to hide", {""}, "nothing to hide"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.shown) << c.text;
}

}  // namespace
