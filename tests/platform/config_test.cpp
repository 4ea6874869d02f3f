// The configuration files: their syntax, the schema that every section, key
// and value is held against, and what each reader does with a broken file.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KSClient.h"
#include "KSPlatformInfo.h"
#include "KsISCSI.h"
#include "KsScsiSrvClient.h"
#include "config/ConfigFiles.h"
#include "config/IniFile.h"
#include "scsitarget/core/Failure.h"
#include "syslog_capture.h"

using ksso::config::ConfigError;
using ksso::config::IniFile;

namespace {

// Every setting of registry.ini, with the comments and blank lines of a file
// people keep by hand.
const char* const kRegistryExample = R"(# registry of the storage host

[ClientCore]
sSCSIServerClientIQN = iqn.2026-12.com.example:mount-host
[StorageCore]
nSCSIServerDevSnapUseMBR = 1
[Platform]
sPhysicalMachine = storage-a        ; default: the host name of this machine
sClientHostName = storage-a         ; the client host name the service is told
[ScsiTarget]                        ; the tgt backend
sTgtadm = /usr/sbin/tgtadm
nTgtControlPort = 0                 # 0 = tgt's default
sTgtdCommand = /usr/sbin/tgtd --iscsi portal=0.0.0.0:3260   ; empty = never launch
nTgtdStartWaitMs = 10000
nTgtadmTimeoutMs = 30000
sDevSnapDir = /var/lib/ksso/devsnaps
sStateDir = /var/lib/ksso
  ; an indented comment
[Initiator]
sIscsiadm = /usr/sbin/iscsiadm
sSysfsRoot = /sys
)";

// The ids matter to the tests that use this text: client 7 and subclient 12 are looked up and
// found, while client 8 and subclient 13 are asked for as missing ones, so neither may be added
// here. The remarks after the values must be dropped by the parser, or hostname would not read as
// 127.0.0.1.
const char* const kClientsExample = R"([client 7]
hostname = 127.0.0.1                ; the SCSI server host's portal address
iscsi_port = 3260
devsnap_initiator_iqn = iqn.2026-12.com.example:devsnap-host
[subclient 12]
devsnap = 1                         ; a developer-snapshot subclient
)";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty part matches at every position and gives the length of the text plus
// one.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A private configuration directory named by KSSO_CONFIG_DIR for one test.
class ConfigDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/ksso-config-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const char* old = std::getenv("KSSO_CONFIG_DIR");
        hadOld_ = old != nullptr;
        // The old value is copied because the pointer from getenv may go stale once setenv changes
        // the same variable. TearDown needs the copy to put the caller's environment back.
        if (hadOld_)
            old_ = old;
        ::setenv("KSSO_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing, so the
        // environment is still restored below.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        if (hadOld_)
            ::setenv("KSSO_CONFIG_DIR", old_.c_str(), 1);
        else
            ::unsetenv("KSSO_CONFIG_DIR");
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next load. Truncation means a shorter text leaves nothing of a longer one behind, and
    // binary mode with std::string keeps carriage returns and zero bytes as given.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    }
    // The text of the ConfigError that loading the named file throws.
    std::string loadError(const std::string& name) {
        // An empty result means the load succeeded. Any name other than registry.ini goes to
        // LoadClients, so a misspelt name in a test would check the wrong file. Only ConfigError
        // is caught; another kind of exception escapes and fails the test.
        try {
            if (name == "registry.ini")
                ksso::config::LoadRegistry();
            else
                ksso::config::LoadClients();
        } catch (const ConfigError& e) {
            return e.what();
        }
        return "";
    }

    std::string dir_;
    std::string old_;
    // Kept apart from old_ because a variable set to the empty string and one not set at all both
    // leave old_ empty, yet TearDown must restore the first and unset the second.
    bool hadOld_ = false;
};

// A '#' or ';' starts a comment only at the start of a line or after white space, so "a#b;c" stays
// whole while "= ; nothing here" gives an empty value. Only the first '=' splits key from value,
// which is why "a=b = c" survives as a value. CRLF and LF endings are mixed on purpose, and the
// carriage return must not end up in a value.
TEST(IniSyntax, LineForms) {
    IniFile ini = IniFile::Parse(
        "\xEF\xBB\xBF; leading comment after a byte order mark\r\n"
        "  # indented comment\n"
        "\n"
        "[ S ]   # comment after a section\r\n"
        "plain=v\n"
        "spaced key  =  spaced value  \r\n"
        "hash=a#b;c\n"
        "empty =\n"
        "only comment = ; nothing here\n"
        "equals = a=b = c\n"
        "tab =\tx\t# tab before the comment\n"
        "[other]\n"
        "last = yes",  // no final newline
        "test.ini");
    struct Case {
        const char* key;
        const char* value;
        int line;
    };
    const Case cases[] = {
        {"plain", "v", 5}, {"spaced key", "spaced value", 6}, {"hash", "a#b;c", 7},
        {"empty", "", 8},  {"only comment", "", 9},           {"equals", "a=b = c", 10},
        {"tab", "x", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.get("S", c.key), c.value);
        EXPECT_EQ(ini.sections().at("S").keys.at(c.key).line, c.line);
    }
    EXPECT_EQ(ini.sections().at("S").line, 4);
    EXPECT_EQ(ini.get("other", "last"), "yes");
    EXPECT_EQ(ini.sections().size(), 2u);
    // Names are matched exactly.
    EXPECT_FALSE(ini.get("s", "plain"));
    EXPECT_FALSE(ini.get("S", "Plain"));
    EXPECT_FALSE(ini.get("missing", "plain"));
    EXPECT_FALSE(ini.hasSection("missing"));
    EXPECT_TRUE(IniFile::Parse("", "empty.ini").sections().empty());
}

// The large values sit on both sides of the 64-bit limits. 9223372036854775808 is one too many for
// a signed number but fits an unsigned one, and 18446744073709551616 is one too many for both. A
// value that does not fit must give no number, not a wrapped or clipped one.
TEST(IniSyntax, NumbersAreWholeDecimalsOrNoValue) {
    IniFile ini = IniFile::Parse(
        "[N]\n"
        "zero = 0\n"
        "plus = +42\n"
        "minus = -7\n"
        "lead = 007\n"
        "big = 9223372036854775807\n"
        "over = 9223372036854775808\n"
        "uover = 18446744073709551616\n"
        "umax = 18446744073709551615\n"
        "hex = 0x10\n"
        "frac = 1.5\n"
        "word = yes\n"
        "tail = 12abc\n"
        "inner = 1 2\n"
        "sign = -\n"
        "empty =\n",
        "numbers.ini");
    struct Case {
        const char* key;
        std::optional<long long> number;
        std::optional<unsigned long long> unsignedNumber;
    };
    // "minus" has a signed value but no unsigned one, since -7 must not wrap to a huge number.
    // "absent" is not in the text at all, and gives the same empty answer as a malformed value, so
    // callers of the getters cannot tell the two apart.
    const Case cases[] = {
        {"zero", 0, 0u},
        {"plus", 42, 42u},
        {"minus", -7, std::nullopt},
        {"lead", 7, 7u},
        {"big", 9223372036854775807LL, 9223372036854775807ULL},
        {"over", std::nullopt, 9223372036854775808ULL},
        {"umax", std::nullopt, 18446744073709551615ULL},
        {"uover", std::nullopt, std::nullopt},
        {"hex", std::nullopt, std::nullopt},
        {"frac", std::nullopt, std::nullopt},
        {"word", std::nullopt, std::nullopt},
        {"tail", std::nullopt, std::nullopt},
        {"inner", std::nullopt, std::nullopt},
        {"sign", std::nullopt, std::nullopt},
        {"empty", std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.getNumber("N", c.key), c.number);
        EXPECT_EQ(ini.getUnsigned("N", c.key), c.unsignedNumber);
    }
}

using ConfigFiles = ConfigDirFixture;

TEST_F(ConfigFiles, ReadsBothFilesWithEverySettingFromTheConfiguredDirectory) {
    write("registry.ini", kRegistryExample);
    write("clients.ini", kClientsExample);
    EXPECT_EQ(ksso::config::ConfigDir(), dir_);
    const IniFile registry = ksso::config::LoadRegistry();
    EXPECT_EQ(registry.get("ScsiTarget", "sTgtdCommand"),
              "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260");
    EXPECT_EQ(registry.getNumber("ScsiTarget", "nTgtadmTimeoutMs"), 30000);
    EXPECT_EQ(registry.get("Initiator", "sSysfsRoot"), "/sys");
    // One for each header in the example: ClientCore, StorageCore, Platform, ScsiTarget and
    // Initiator. A section added to the example changes this count.
    EXPECT_EQ(registry.sections().size(), 5u);
    const IniFile clients = ksso::config::LoadClients();
    EXPECT_EQ(clients.get("client 7", "hostname"), "127.0.0.1");
    EXPECT_EQ(clients.getNumber("subclient 12", "devsnap"), 1);
}

// The client ids are the two ends of the signed 64-bit range and the subclient ids those of the
// unsigned one. Empty text settings pass as well: an empty sStateDir is accepted, although a
// relative path there is refused in the table of broken files. A section without keys is also
// valid.
TEST_F(ConfigFiles, ValuesAtTheEdgesOfTheirRangesAreAccepted) {
    write("registry.ini",
          "[StorageCore]\nnSCSIServerDevSnapUseMBR = 0\n"
          "[Platform]\nsPhysicalMachine =\n"
          "[ScsiTarget]\nnTgtControlPort = 32767\nnTgtdStartWaitMs = 1\n"
          "nTgtadmTimeoutMs = 3600000\nsStateDir =\nsTgtdCommand =\n"
          "[Initiator]\n");
    write("clients.ini",
          "[client 0]\n[client -9223372036854775808]\niscsi_port = 1\n"
          "[client 9223372036854775807]\niscsi_port = 65535\nhostname =\n"
          "[subclient 0]\ndevsnap = 0\n[subclient 18446744073709551615]\ndevsnap = 1\n");
    EXPECT_EQ(loadError("registry.ini"), "");
    EXPECT_EQ(loadError("clients.ini"), "");
}

// Numbers that read as "off" or "no port" are settings, not mistakes.
TEST_F(ConfigFiles, EveryNumberWithAMeaningIsAccepted) {
    // The setting takes the whole unsigned 64-bit range, not just 0 and 1. 4294967297 is 2 to the
    // power 32 plus 1, so it would be refused if the check were held to 32 bits.
    for (const char* mbr : {"0", "1", "2", "+1", "4294967297", "18446744073709551615"}) {
        SCOPED_TRACE(mbr);
        write("registry.ini", std::string("[StorageCore]\nnSCSIServerDevSnapUseMBR = ") + mbr);
        EXPECT_EQ(loadError("registry.ini"), "");
    }
    for (const char* port : {"0", "-1", "-2147483648"}) {
        SCOPED_TRACE(port);
        write("clients.ini", std::string("[client 3]\nhostname = h\niscsi_port = ") + port);
        EXPECT_EQ(loadError("clients.ini"), "");
        // 99 is none of the ports tried, so the comparison below holds only if the getter wrote
        // its output. Zero and negative ports come back with a return of 0 like any other, which
        // leaves it to the caller to decide what they mean.
        int delivered = 99;
        // This check must be fatal, because the next statement dereferences a result obtained in
        // the same way.
        ASSERT_NE(KSClient(3).getClientProperties(nullptr), nullptr);
        EXPECT_EQ(KSClient(3).getClientProperties(nullptr)->getISCSIPort(delivered, nullptr), 0);
        EXPECT_EQ(std::to_string(delivered), port);
    }
}

TEST_F(ConfigFiles, MissingFilesHaveNoValues) {
    EXPECT_TRUE(ksso::config::LoadRegistry().sections().empty());
    EXPECT_TRUE(ksso::config::LoadClients().sections().empty());
    ::setenv("KSSO_CONFIG_DIR", (dir_ + "/no-such-dir").c_str(), 1);
    // A missing directory counts the same as a missing file: no sections and no exception.
    EXPECT_TRUE(ksso::config::LoadRegistry().sections().empty());
}

TEST_F(ConfigFiles, BrokenFilesNameTheFileTheLineAndTheProblem) {
    struct Case {
        const char* file;
        // A std::string and not a C string, because one case holds a zero byte that would cut it
        // short. Its length of 34 is counted by hand: 11 for the header line, 20 up to and
        // including the 'a', then the zero, the 'b' and the newline. Changing that text means
        // changing the number.
        std::string text;
        int line;
        // Fragments that must each appear somewhere in the message, in no set order. Some are cut
        // short, as "0 to 1844" is for the range that ends at 18446744073709551615.
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        // Lines that are no INI.
        {"registry.ini", "[ScsiTarget]\nsTgtadm = /bin/true\njust words\n", 3, {"malformed line"}},
        {"registry.ini", "[Platform]\n= storage-a\n", 2, {"no key"}},
        {"registry.ini", "# a comment\n[ScsiTarget\n", 2, {"malformed section header"}},
        {"registry.ini", "[]\n", 1, {"names no section"}},
        {"registry.ini", "[Plat]form]\n", 1, {"no '[' or ']'"}},
        {"registry.ini", "[ScsiTarget] sTgtadm = /bin/true\n", 1, {"malformed section header"}},
        {"registry.ini", "sTgtadm = /bin/true\n[ScsiTarget]\n", 1, {"before any [section]"}},
        {"registry.ini",
         std::string("[Platform]\nsPhysicalMachine = a\0b\n", 34),
         2,
         {"control byte 0x00"}},
        // Repeats, which would otherwise silently pick one of two values.
        {"registry.ini",
         "[ScsiTarget]\nnTgtControlPort = 1\n\nnTgtControlPort = 2\n",
         4,
         {"\"nTgtControlPort\" is repeated", "first at line 2"}},
        {"registry.ini", "[Platform]\n[ScsiTarget]\n[Platform]\n", 3, {"[Platform] is repeated"}},
        // Names the schema does not know.
        {"registry.ini",
         "; header\n[ScsiTarget]\nsTgtadm = /bin/true\nsStateDr = /var/lib/ksso\n",
         4,
         {"unknown key \"sStateDr\" in [ScsiTarget] (known: sBackend, sTgtadm, "
          "sTgtTransport, nTgtControlPort, sTgtdCommand, nTgtdStartWaitMs, nTgtadmTimeoutMs, "
          "sDevSnapDir, "
          "sStateDir, sConfigfsRoot, sLioPortal)"}},
        {"registry.ini", "[ScsiTarget]\nsIscsiadm = /sbin/iscsiadm\n", 2, {"unknown key"}},
        {"registry.ini",
         "[ScsiTarget]\n[Scsitarget]\n",
         2,
         {"unknown section [Scsitarget] (known: [ClientCore], [StorageCore], [Platform], "
          "[ScsiTarget], [Initiator], [Log])"}},
        // Values of the wrong type or out of range.
        {"registry.ini", "[ScsiTarget]\nnTgtControlPort = 12x\n", 2, {"\"12x\"", "0 to 32767"}},
        {"registry.ini", "[ScsiTarget]\nnTgtControlPort = 32768\n", 2, {"0 to 32767"}},
        {"registry.ini", "[ScsiTarget]\nnTgtControlPort = -1\n", 2, {"0 to 32767"}},
        {"registry.ini", "[ScsiTarget]\nnTgtControlPort =\n", 2, {"is empty", "number"}},
        {"registry.ini", "[ScsiTarget]\nnTgtadmTimeoutMs = 0\n", 2, {"1 to 3600000"}},
        {"registry.ini", "[ScsiTarget]\nnTgtdStartWaitMs = 3600001\n", 2, {"1 to 3600000"}},
        {"registry.ini",
         "[StorageCore]\nnSCSIServerDevSnapUseMBR = on\n",
         2,
         {"\"on\"", "0 to 18446744073709551615"}},
        {"registry.ini", "[StorageCore]\nnSCSIServerDevSnapUseMBR = -1\n", 2, {"0 to 1844"}},
        {"registry.ini",
         "[StorageCore]\nnSCSIServerDevSnapUseMBR = 18446744073709551616\n",
         2,
         {"0 to 1844"}},
        {"registry.ini", "[ScsiTarget]\nsStateDir = relative/dir\n", 2, {"absolute path"}},
        {"registry.ini", "[ScsiTarget]\nsDevSnapDir = devsnaps\n", 2, {"absolute path"}},
        // The first problem in the file is named, whatever the names sort as.
        {"registry.ini", "[ScsiTarget]\nsStateDr = /a\nnTgtControlPort = x\n", 2, {"\"sStateDr\""}},
        {"registry.ini", "[Platform]\nbogus = 1\n[Bogus]\n", 2, {"\"bogus\""}},
        // clients.ini: ids written as the plug-in looks them up.
        {"clients.ini", "[client 07]\n", 1, {"\"07\" is no client id"}},
        {"clients.ini", "[client 7]\n[client +8]\n", 2, {"\"+8\" is no client id"}},
        {"clients.ini", "[client 9223372036854775808]\n", 1, {"no client id"}},
        {"clients.ini", "[subclient -1]\n", 1, {"no subclient id", "0 to 18446744073709551615"}},
        {"clients.ini",
         "[host 7]\n",
         1,
         {"unknown section [host 7] (known: [client <id>], [subclient <unsigned id>])"}},
        {"clients.ini",
         "[client 7]\nport = 3260\n",
         2,
         {"unknown key \"port\" in [client 7] (known: hostname, iscsi_port, "
          "devsnap_initiator_iqn)"}},
        {"clients.ini", "[client 7]\niscsi_port = 65536\n", 2, {"-2147483648 to 65535"}},
        {"clients.ini", "[client 7]\niscsi_port = -2147483649\n", 2, {"-2147483648 to 65535"}},
        {"clients.ini", "[subclient 12]\ndevsnap = yes\n", 2, {"\"yes\"", "0 or 1"}},
        {"clients.ini", "[subclient 12]\ndevsnap = 1\n[subclient 12]\n", 3, {"repeated"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        write(k.file, k.text);
        const std::string error = loadError(k.file);
        // Searching backwards from position 0 can only match at the start, so this checks a
        // prefix: the full path, " line ", the number and a colon. A wrong line number therefore
        // fails even when the words are right.
        EXPECT_EQ(error.rfind(path(k.file) + " line " + std::to_string(k.line) + ": ", 0), 0u)
            << error;
        for (const std::string& word : k.words)
            EXPECT_TRUE(Has(error, word)) << error;
        // A message has to fit on one log line; the mount host test further down counts exactly
        // one newline for such an error.
        EXPECT_EQ(error.find('\n'), std::string::npos);
        ::unlink(path(k.file).c_str());
    }
}

TEST_F(ConfigFiles, FilesThatCannotBeReadAreErrors) {
    // A directory takes the file's name here, and it has to be removed again before the same name
    // can be written as a file below.
    ASSERT_EQ(::mkdir(path("registry.ini").c_str(), 0700), 0);
    EXPECT_TRUE(Has(loadError("registry.ini"), path("registry.ini") + " is not a regular file"));
    ::rmdir(path("registry.ini").c_str());

    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // reader that opened it that way before checking its type would stall the whole test run
    // instead of failing.
    ASSERT_EQ(::mkfifo(path("clients.ini").c_str(), 0600), 0);
    EXPECT_TRUE(Has(loadError("clients.ini"), "is not a regular file"));  // and no hang

    // 2 << 20 is 2097152 '#' characters, which form a valid comment line. The syntax is therefore
    // in order and only the size limit can refuse the file.
    write("registry.ini", "[Platform]\n" + std::string(2 << 20, '#') + "\n");
    EXPECT_TRUE(Has(loadError("registry.ini"), "is larger than"));

    // A link to nothing would otherwise read as no file, every setting at its default.
    ::unlink(path("registry.ini").c_str());
    ::unlink(path("clients.ini").c_str());
    for (const char* name : {"registry.ini", "clients.ini"}) {
        ASSERT_EQ(::symlink("/nonexistent/ksso.ini", path(name).c_str()), 0);
        EXPECT_EQ(loadError(name), path(name) +
                                       " is a symbolic link to \"/nonexistent/ksso.ini\", which "
                                       "does not exist; point it at the file, or remove it to "
                                       "leave every setting unset");
        ::unlink(path(name).c_str());
    }
    write("clients.ini", "[client 1]\nhostname = h\n");
    // The registry name now leads to a clients file. The error about [client 1] can come only from
    // that text being held against the registry schema, which shows that a link with an existing
    // target is read through.
    ASSERT_EQ(::symlink(path("clients.ini").c_str(), path("registry.ini").c_str()), 0);
    EXPECT_TRUE(Has(loadError("registry.ini"), "unknown section [client 1]"));  // followed
    ::unlink(path("registry.ini").c_str());

    // Permission bits do not stop root, so the check would fail there for a reason that has
    // nothing to do with the loader.
    if (::geteuid() != 0) {  // root reads whatever the mode says
        write("registry.ini", "[Platform]\n");
        ::chmod(path("registry.ini").c_str(), 0);
        EXPECT_TRUE(Has(loadError("registry.ini"), "cannot be opened"));
    }
}

// There is no fixture here, so the test saves and restores the variable itself. The value is
// copied before unsetenv can make the pointer stale, and the checks are EXPECT because a fatal one
// would return before the variable is put back.
TEST(ConfigDir, DefaultsToEtcWhenUnsetOrEmpty) {
    const char* old = std::getenv("KSSO_CONFIG_DIR");
    std::string saved = old ? old : "";
    ::unsetenv("KSSO_CONFIG_DIR");
    EXPECT_EQ(ksso::config::ConfigDir(), "/etc/ksso");
    ::setenv("KSSO_CONFIG_DIR", "", 1);
    EXPECT_EQ(ksso::config::ConfigDir(), "/etc/ksso");
    if (old)
        ::setenv("KSSO_CONFIG_DIR", saved.c_str(), 1);
    else
        ::unsetenv("KSSO_CONFIG_DIR");
}

std::string ThisHostName() {
    // The buffer is zeroed and gethostname is told of one byte less than it has, so the last byte
    // stays zero. A name that was cut off without a terminator would still end properly.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

using PlatformInfo = ConfigDirFixture;

TEST_F(PlatformInfo, AnswersFromTheDocumentedRegistry) {
    write("registry.ini", kRegistryExample);
    KSPlatformInfo info;
    EXPECT_EQ(info.getPhysicalMachine(), "storage-a");

    std::string text = "untouched";
    // In KSPlatformInfo's getString and getNumber a nonzero return means found and 0 means no
    // value. KSClient, and getClientHostNameMangled on this same class, use 0 for success, so the
    // two styles are easy to mix up.
    EXPECT_NE(info.getString("ClientCore", "sSCSIServerClientIQN", text), 0);
    EXPECT_EQ(text, "iqn.2026-12.com.example:mount-host");
    EXPECT_NE(info.getString("ScsiTarget", "sTgtdCommand", text), 0);
    EXPECT_EQ(text, "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260");
    // None of the four failed lookups that follow may touch the output, so one comparison after
    // them covers them all: a name in the wrong case, an unknown section, and a null section or
    // key.
    text = "untouched";
    EXPECT_EQ(info.getString("ClientCore", "sscsiserverclientiqn", text), 0);
    EXPECT_EQ(info.getString("Nowhere", "sSCSIServerClientIQN", text), 0);
    EXPECT_EQ(info.getString(nullptr, "x", text), 0);
    EXPECT_EQ(info.getString("ClientCore", nullptr, text), 0);
    EXPECT_EQ(text, "untouched");

    unsigned long long number = 99;
    EXPECT_NE(info.getNumber("StorageCore", "nSCSIServerDevSnapUseMBR", number), 0);
    EXPECT_EQ(number, 1u);
    EXPECT_NE(info.getNumber("ScsiTarget", "nTgtadmTimeoutMs", number), 0);
    EXPECT_EQ(number, 30000u);
    number = 99;
    EXPECT_EQ(info.getNumber("Platform", "sPhysicalMachine", number), 0);  // not a number
    EXPECT_EQ(info.getNumber("ScsiTarget", "absent", number), 0);
    EXPECT_EQ(info.getNumber(nullptr, "nTgtControlPort", number), 0);
    EXPECT_EQ(number, 99u);
}

TEST_F(PlatformInfo, ClientHostNameMapsThisMachineOnly) {
    write("registry.ini", "[Platform]\nsPhysicalMachine = storage-a\nsClientHostName = target-a\n");
    KSPlatformInfo info;
    struct Case {
        const char* physicalMachine;
        const char* expected;
    };
    // Null, the empty string and the exact physical name all stand for this machine and give
    // sClientHostName. Any other name comes back as it was given, and since the match is
    // case-sensitive, STORAGE-A is another machine.
    const Case cases[] = {
        {"storage-a", "target-a"},  {nullptr, "target-a"},      {"", "target-a"},
        {"storage-b", "storage-b"}, {"STORAGE-A", "STORAGE-A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physicalMachine ? c.physicalMachine : "<null>");
        std::string name;
        EXPECT_EQ(info.getClientHostNameMangled(c.physicalMachine, name), 0);
        EXPECT_EQ(name, c.expected);
    }
}

TEST_F(PlatformInfo, DefaultsToThisMachinesHostName) {
    const std::string host = ThisHostName();
    ASSERT_FALSE(host.empty());
    // No file and an empty setting both leave the defaults.
    for (const char* registry :
         {static_cast<const char*>(nullptr), "[Platform]\nsPhysicalMachine =\n"}) {
        SCOPED_TRACE(registry ? registry : "<no file>");
        if (registry)
            write("registry.ini", registry);
        // Each pass builds a new object after the file is in place, so the second pass answers
        // from the empty setting and not from what the first one found.
        KSPlatformInfo info;
        EXPECT_EQ(info.getPhysicalMachine(), host);
        std::string name;
        EXPECT_EQ(info.getClientHostNameMangled(info.getPhysicalMachine().c_str(), name), 0);
        EXPECT_EQ(name, host);
    }

    write("registry.ini", "[Platform]\nsPhysicalMachine = storage-a\n");
    KSPlatformInfo info;
    std::string name;
    EXPECT_EQ(info.getClientHostNameMangled("storage-a", name), 0);
    EXPECT_EQ(name, "storage-a");  // sClientHostName defaults to the physical machine
}

// One misspelt key voids the whole file: the valid IQN and MBR settings before it are not answered
// either, and the machine name falls back to the host name instead of storage-a. The headers count
// as lines, which puts the typo at 7.
TEST_F(PlatformInfo, ABrokenRegistryHasNoValuesAndSaysWhyOncePerLoad) {
    write("registry.ini",
          "[ClientCore]\nsSCSIServerClientIQN = iqn.2026-12.com.example:x\n"
          "[StorageCore]\nnSCSIServerDevSnapUseMBR = 1\n"
          "[Platform]\nsPhysicalMachine = storage-a\nsPhysicalMachin = typo\n");
    testing::internal::CaptureStderr();
    // The capture starts before the object exists, so a message written while it loads the file is
    // caught as well.
    logtest::SyslogCapture syslog;
    {
        KSPlatformInfo info;
        std::string text = "untouched";
        EXPECT_EQ(info.getString("ClientCore", "sSCSIServerClientIQN", text), 0);
        EXPECT_EQ(text, "untouched");
        unsigned long long number = 99;
        EXPECT_EQ(info.getNumber("StorageCore", "nSCSIServerDevSnapUseMBR", number), 0);
        EXPECT_EQ(number, 99u);
        EXPECT_EQ(info.getPhysicalMachine(), ThisHostName());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string log = syslog.all();
    // Three different lookups went through one object, yet the reason is logged once. A second
    // entry would mean that the object loads the file again for each question.
    EXPECT_EQ(Count(log, ": config: "), 1u) << log;
    EXPECT_TRUE(Has(log, ": config: " + path("registry.ini") +
                             " line 7: unknown key \"sPhysicalMachin\" in [Platform]"))
        << log;
}

using ClientConfig = ConfigDirFixture;

TEST_F(ClientConfig, AnswersFromTheDocumentedClients) {
    write("clients.ini", kClientsExample);
    KSClient client(7);
    std::string host;
    EXPECT_EQ(client.getNetworkHostname(host, nullptr), 0);
    EXPECT_EQ(host, "127.0.0.1");

    std::shared_ptr<ClientProperties> properties = client.getClientProperties(nullptr);
    ASSERT_NE(properties, nullptr);
    int port = -1;
    EXPECT_EQ(properties->getISCSIPort(port, nullptr), 0);
    EXPECT_EQ(port, 3260);
    std::string iqn;
    EXPECT_EQ(properties->getDevsnapInitiatorIQN(iqn, nullptr), 0);
    EXPECT_EQ(iqn, "iqn.2026-12.com.example:devsnap-host");

    bool devSnap = false;
    EXPECT_EQ(Subclient(12).isDevSnapSubclient(devSnap, nullptr), 0);
    EXPECT_TRUE(devSnap);
}

// Unknown ids, and every id while the file is missing or broken.
TEST_F(ClientConfig, AbsentAndBrokenClientsHaveNothing) {
    // The order counts: the pass without a file must come first, because the later ones leave
    // clients.ini behind. The broken text does hold client 7 and subclient 13, so their absence
    // shows that no part of a broken file is used.
    const char* const files[] = {nullptr, kClientsExample,
                                 "[client 7]\nhostname = h\njunk\n[subclient 13]\n"};
    for (const char* clients : files) {
        SCOPED_TRACE(clients ? clients : "<no file>");
        if (clients)
            write("clients.ini", clients);
        // This compares addresses, not text, and works because the array holds the very pointer
        // kClientsExample. The example does have a client 7, so the unknown id there has to be 8.
        const long long id = clients == kClientsExample ? 8 : 7;
        testing::internal::CaptureStderr();
        logtest::SyslogCapture syslog;
        KSClient client(id);
        std::string host = "untouched";
        EXPECT_NE(client.getNetworkHostname(host, nullptr), 0);
        EXPECT_EQ(host, "untouched");
        EXPECT_EQ(client.getClientProperties(nullptr), nullptr);
        bool devSnap = true;
        EXPECT_NE(Subclient(13).isDevSnapSubclient(devSnap, nullptr), 0);
        EXPECT_TRUE(devSnap);  // written only on success
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string log = syslog.all();
        // Each of the three getters called above reads the file for itself. A missing file or an
        // unknown id is an ordinary state and must log nothing, which the other branch checks.
        if (clients == files[2]) {  // three loads, each says why
            EXPECT_EQ(
                Count(log, ": config: " + path("clients.ini") + " line 3: malformed line \"junk\""),
                3u)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(ClientConfig, PartialClientValues) {
    write("clients.ini",
          "[client 1]\n"
          "[client 2]\nhostname =\ndevsnap_initiator_iqn =\n"
          "[client -6]\nhostname = negative-id\niscsi_port = 65535\n");
    struct Case {
        long long id;
        bool hasHost;
        bool hasPort;
        bool hasIQN;
    };
    // Client 2 has both texts set to nothing, and they are treated differently: an empty hostname
    // counts as no hostname, while an empty IQN is delivered as an empty string with success.
    // Client 1 has no keys, so it has a properties object whose getters both fail.
    const Case cases[] = {
        {1, false, false, false}, {2, false, false, true}, {-6, true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        KSClient client(c.id);
        std::string host;
        EXPECT_EQ(client.getNetworkHostname(host, nullptr) == 0, c.hasHost);
        std::shared_ptr<ClientProperties> properties = client.getClientProperties(nullptr);
        ASSERT_NE(properties, nullptr);  // the section exists
        int port = -1;
        EXPECT_EQ(properties->getISCSIPort(port, nullptr) == 0, c.hasPort);
        EXPECT_EQ(port, c.hasPort ? 65535 : -1);
        std::string iqn = "untouched";
        EXPECT_EQ(properties->getDevsnapInitiatorIQN(iqn, nullptr) == 0, c.hasIQN);
        EXPECT_EQ(iqn, c.hasIQN ? "" : "untouched");
    }
}

TEST_F(ClientConfig, SubclientDevsnapFlag) {
    write("clients.ini",
          "[subclient 1]\ndevsnap = 1 # developer snapshots\n"
          "[subclient 2]\ndevsnap = 0\n"
          "[subclient 4]\n"
          "[subclient 18446744073709551615]\ndevsnap = 1\n");
    struct Case {
        unsigned long id;
        // The real return code is reduced to 0 or 1 before comparing, so the test does not depend
        // on which nonzero code is used. A section without the key still succeeds with false; only
        // a missing section fails.
        int answer;  // 0 or 1
        bool devSnap;
    };
    const Case cases[] = {
        {1, 0, true},
        {2, 0, false},
        {4, 0, false},
        {6, 1, true},  // no section: left as it was
        {18446744073709551615UL, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Starting from true shows that the false answers were really written, and that the failed
        // lookup wrote nothing.
        bool devSnap = true;
        EXPECT_EQ(Subclient(c.id).isDevSnapSubclient(devSnap, nullptr) != 0 ? 1 : 0, c.answer);
        EXPECT_EQ(devSnap, c.devSnap);
    }
}

// A request on either host stops at a broken registry.ini instead of running
// on defaults: one line off is enough.
class BrokenConfiguration : public ConfigDirFixture {
protected:
    // The base class goes first, because write and path need the directory it creates. The stub is
    // made executable and exits with 0, so it can stand in for the real tool in the registry text.
    void SetUp() override {
        ConfigDirFixture::SetUp();
        write("iscsiadm", "#!/bin/sh\nexit 0\n");
        ::chmod(path("iscsiadm").c_str(), 0755);
    }
    std::string registry(const std::string& scsiTargetExtra) const {
        return "[ScsiTarget]\nsTgtadm = /bin/true\nsStateDir = " + dir_ + "\n" + scsiTargetExtra +
               "[Initiator]\nsIscsiadm = " + path("iscsiadm") + "\n";
    }
};

TEST_F(BrokenConfiguration, TheServiceClientIsNotConnected) {
    write("registry.ini", registry(""));
    KsScsiSrvClient client;
    // The good configuration has to work first, so that the failures below can be put down to the
    // one added line. The same client object is then initialized again each time, and the refused
    // request at the end shows that a failed Initialize also leaves no earlier connection in use.
    CLmError e = client.Initialize("storage-a", "RAZiruda", 1);
    ASSERT_FALSE(e.IsError()) << e.AsString();

    write("registry.ini", registry("sStateDr = /tmp\n"));
    e = client.Initialize("storage-a", "RAZiruda", 1);
    EXPECT_EQ(e.Code(), ksso::scsitarget::kInvalidRequest);
    EXPECT_TRUE(Has(e.AsString(), path("registry.ini") + " line 4: unknown key \"sStateDr\""))
        << e.AsString();
    EXPECT_TRUE(Has(e.AsString(), "; not connected")) << e.AsString();

    // clients.ini is checked whole too, though the backend reads none of it.
    write("registry.ini", registry(""));
    write("clients.ini", "[client 7]\nhostname = h\niscsi_prot = 3260\n");
    e = client.Initialize("storage-a", "RAZiruda", 1);
    EXPECT_TRUE(e.IsError());
    EXPECT_TRUE(Has(e.AsString(), path("clients.ini") + " line 3: unknown key \"iscsi_prot\""))
        << e.AsString();
    // Not connected: a later request is refused.
    e = client.StartScsiService(
        KsScsiSrvClientRequest::StartServiceRequest(KsScsiSrvClientRequest::RequestHeader()));
    EXPECT_TRUE(Has(e.AsString(), "not connected")) << e.AsString();
}

TEST_F(BrokenConfiguration, TheMountHostGetsNoInitiator) {
    write("registry.ini", registry(""));
    // GetInstance hands over a raw pointer that the caller must delete, hence the unique_ptr. A
    // null result is how it reports failure.
    std::unique_ptr<KsISCSI> initiator(GetInstance());
    ASSERT_NE(initiator, nullptr);

    write("registry.ini", registry("sStateDr = /tmp\n"));
    testing::internal::CaptureStderr();
    logtest::SyslogCapture syslog;
    // The new instance is asked for first and the old one is deleted afterwards, both inside the
    // capture. The single log line expected below therefore also means that the old initiator goes
    // quietly. The typo is in [ScsiTarget], not in [Initiator], and still stops the mount host.
    initiator.reset(GetInstance());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string log = syslog.all();
    EXPECT_EQ(initiator, nullptr);
    EXPECT_EQ(Count(log, "\n"), 1u) << log;
    EXPECT_TRUE(Has(log, ": initiator: no initiator: " + path("registry.ini") +
                             " line 4: unknown key \"sStateDr\" in [ScsiTarget]"))
        << log;
}

}  // namespace
