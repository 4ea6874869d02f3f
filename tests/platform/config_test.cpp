#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/IniFile.h"

using ksso::config::IniFile;

namespace {

// The two example files of the configuration's documentation, comments and all.
const char* const kRegistryExample = R"(# registry of the storage host
[ClientCore]
sSCSIServerClientIQN = iqn.2026-12.com.example:mount-host
[StorageCore]
nSCSIServerDevSnapUseMBR = 1
[Platform]
sPhysicalMachine = storage-a        ; default: the host name of this machine
sClientHostName = storage-a         ; the client host name the service is told; default: sPhysicalMachine
[ScsiTarget]
sTgtadm = /usr/sbin/tgtadm
nTgtControlPort = 0                 ; tgtd's control port (tgtadm -C); 0 = tgt's default
sTgtdCommand = /usr/sbin/tgtd --iscsi portal=0.0.0.0:3260   ; how the service start launches tgtd when it does not answer; empty = never launch
sDevSnapDir = /var/lib/ksso/devsnaps  ; a developer snapshot with UUID U is backed by the file or device sDevSnapDir/U
sStateDir = /var/lib/ksso           ; where the target backend keeps its grant records
[Initiator]
sIscsiadm = /usr/sbin/iscsiadm
sSysfsRoot = /sys
)";

const char* const kClientsExample = R"([client 7]
hostname = 127.0.0.1                ; network host name (the SCSI server host's portal address)
iscsi_port = 3260
devsnap_initiator_iqn = iqn.2026-12.com.example:devsnap-host
[subclient 12]
devsnap = 1                         ; a developer-snapshot subclient
)";

// A private configuration directory named by KSSO_CONFIG_DIR for one test.
class ConfigDirFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ksso-config-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const char* old = std::getenv("KSSO_CONFIG_DIR");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        ::setenv("KSSO_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        for (const std::string& f : files_)
            ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
        if (hadOld_)
            ::setenv("KSSO_CONFIG_DIR", old_.c_str(), 1);
        else
            ::unsetenv("KSSO_CONFIG_DIR");
    }
    void write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        files_.push_back(path);
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::string old_;
    bool hadOld_ = false;
};

TEST(IniFileParse, ReadsTheDocumentedExamplesWithTheirInlineComments) {
    IniFile registry = IniFile::Parse(kRegistryExample);
    EXPECT_EQ(registry.get("ClientCore", "sSCSIServerClientIQN"),
              "iqn.2026-12.com.example:mount-host");
    EXPECT_EQ(registry.getNumber("StorageCore", "nSCSIServerDevSnapUseMBR"), 1);
    EXPECT_EQ(registry.get("Platform", "sPhysicalMachine"), "storage-a");
    EXPECT_EQ(registry.get("Platform", "sClientHostName"), "storage-a");
    EXPECT_EQ(registry.getNumber("ScsiTarget", "nTgtControlPort"), 0);
    EXPECT_EQ(registry.get("ScsiTarget", "sTgtdCommand"),
              "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260");
    EXPECT_EQ(registry.get("ScsiTarget", "sDevSnapDir"), "/var/lib/ksso/devsnaps");
    EXPECT_EQ(registry.get("ScsiTarget", "sStateDir"), "/var/lib/ksso");
    EXPECT_EQ(registry.get("Initiator", "sSysfsRoot"), "/sys");
    EXPECT_EQ(registry.sections().size(), 5u);

    IniFile clients = IniFile::Parse(kClientsExample);
    EXPECT_TRUE(clients.hasSection("client 7"));
    EXPECT_EQ(clients.get("client 7", "hostname"), "127.0.0.1");
    EXPECT_EQ(clients.getNumber("client 7", "iscsi_port"), 3260);
    EXPECT_EQ(clients.get("client 7", "devsnap_initiator_iqn"),
              "iqn.2026-12.com.example:devsnap-host");
    EXPECT_EQ(clients.getNumber("subclient 12", "devsnap"), 1);
}

TEST(IniFileParse, LineForms) {
    IniFile ini = IniFile::Parse(
        "; leading comment\r\n"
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
        "dup = first\n"
        "dup = second\n"
        "[other]\n"
        "[S]\n"
        "again = yes");  // no final newline
    EXPECT_EQ(ini.get("S", "plain"), "v");
    EXPECT_EQ(ini.get("S", "spaced key"), "spaced value");
    EXPECT_EQ(ini.get("S", "hash"), "a#b;c");
    EXPECT_EQ(ini.get("S", "empty"), "");
    EXPECT_EQ(ini.get("S", "only comment"), "");
    EXPECT_EQ(ini.get("S", "equals"), "a=b = c");
    EXPECT_EQ(ini.get("S", "tab"), "x");
    EXPECT_EQ(ini.get("S", "dup"), "second");
    EXPECT_EQ(ini.get("S", "again"), "yes");
    EXPECT_TRUE(ini.hasSection("other"));
    // Names are matched exactly.
    EXPECT_FALSE(ini.get("s", "plain"));
    EXPECT_FALSE(ini.get("S", "Plain"));
    EXPECT_FALSE(ini.get("S ", "plain"));
    EXPECT_FALSE(ini.get("missing", "plain"));
    EXPECT_FALSE(ini.hasSection("missing"));
}

TEST(IniFileParse, MalformedTextIsEmpty) {
    const char* const cases[] = {
        "[S]\njust words\n",
        "[S]\n= value without key\n",
        "[S\nk = v\n",
        "[]\nk = v\n",
        "[a]b]\nk = v\n",
        "[S] trailing\nk = v\n",
        "k = v before any section\n[S]\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        IniFile ini = IniFile::Parse(text);
        EXPECT_TRUE(ini.sections().empty());
        EXPECT_FALSE(ini.get("S", "k"));
    }
    EXPECT_TRUE(IniFile::Parse("").sections().empty());
    EXPECT_TRUE(IniFile::Parse(std::string("[S]\nk = v\0w\n", 11)).hasSection("S"));
}

TEST(IniFileParse, NumbersAreWholeDecimalsOrNoValue) {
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
        "empty =\n");
    struct Case {
        const char* key;
        std::optional<long long> number;
        std::optional<unsigned long long> unsignedNumber;
    };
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

using IniFileLoad = ConfigDirFixture;

TEST_F(IniFileLoad, ReadsBothFilesFromTheConfiguredDirectory) {
    write("registry.ini", kRegistryExample);
    write("clients.ini", kClientsExample);
    EXPECT_EQ(ksso::config::ConfigDir(), dir_);
    EXPECT_EQ(ksso::config::LoadRegistry().get("Initiator", "sIscsiadm"), "/usr/sbin/iscsiadm");
    EXPECT_EQ(ksso::config::LoadClients().get("client 7", "hostname"), "127.0.0.1");
}

TEST_F(IniFileLoad, MissingUnreadableOrOddFilesAreEmpty) {
    EXPECT_TRUE(ksso::config::LoadRegistry().sections().empty());  // not there
    write("malformed.ini", "[S]\nk = v\nnot a line\n");
    EXPECT_TRUE(IniFile::Load(dir_ + "/malformed.ini").sections().empty());
    EXPECT_TRUE(IniFile::Load(dir_).sections().empty());  // a directory

    std::string fifo = dir_ + "/fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    EXPECT_TRUE(IniFile::Load(fifo).sections().empty());  // and no hang

    if (::geteuid() != 0) {  // root reads whatever the mode says
        write("locked.ini", "[S]\nk = v\n");
        ::chmod((dir_ + "/locked.ini").c_str(), 0);
        EXPECT_TRUE(IniFile::Load(dir_ + "/locked.ini").sections().empty());
    }
}

TEST(IniFileDir, DefaultsToEtcWhenUnsetOrEmpty) {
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

}  // namespace
