#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KSClient.h"
#include "KSPlatformInfo.h"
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

std::string ThisHostName() {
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
    EXPECT_NE(info.getString("ClientCore", "sSCSIServerClientIQN", text), 0);
    EXPECT_EQ(text, "iqn.2026-12.com.example:mount-host");
    EXPECT_NE(info.getString("ScsiTarget", "sTgtdCommand", text), 0);
    EXPECT_EQ(text, "/usr/sbin/tgtd --iscsi portal=0.0.0.0:3260");
    text = "untouched";
    EXPECT_EQ(info.getString("ClientCore", "sscsiserverclientiqn", text), 0);
    EXPECT_EQ(info.getString("Nowhere", "sSCSIServerClientIQN", text), 0);
    EXPECT_EQ(info.getString(nullptr, "x", text), 0);
    EXPECT_EQ(info.getString("ClientCore", nullptr, text), 0);
    EXPECT_EQ(text, "untouched");

    unsigned long long number = 99;
    EXPECT_NE(info.getNumber("StorageCore", "nSCSIServerDevSnapUseMBR", number), 0);
    EXPECT_EQ(number, 1u);
    EXPECT_NE(info.getNumber("ScsiTarget", "nTgtControlPort", number), 0);
    EXPECT_EQ(number, 0u);
}

TEST_F(PlatformInfo, NumbersThatAreNotUnsignedNumbersAreNoValue) {
    write("registry.ini",
          "[N]\nbig = 18446744073709551615\nnegative = -1\ntext = yes\nempty =\n"
          "mixed = 1 ; but a comment\n");
    KSPlatformInfo info;
    unsigned long long number = 99;
    EXPECT_NE(info.getNumber("N", "big", number), 0);
    EXPECT_EQ(number, 18446744073709551615ULL);
    EXPECT_NE(info.getNumber("N", "mixed", number), 0);
    EXPECT_EQ(number, 1u);
    number = 99;
    for (const char* key : {"negative", "text", "empty", "absent"}) {
        EXPECT_EQ(info.getNumber("N", key, number), 0) << key;
    }
    EXPECT_EQ(info.getNumber(nullptr, "big", number), 0);
    EXPECT_EQ(number, 99u);
}

TEST_F(PlatformInfo, ClientHostNameMapsThisMachineOnly) {
    write("registry.ini", "[Platform]\nsPhysicalMachine = storage-a\nsClientHostName = target-a\n");
    KSPlatformInfo info;
    struct Case {
        const char* physicalMachine;
        const char* expected;
    };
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
    // No file, an empty setting, and a malformed file all leave the defaults.
    const char* const registries[] = {nullptr, "[Platform]\nsPhysicalMachine =\n",
                                      "[Platform]\nsClientHostName = x\nbroken line\n"};
    for (const char* registry : registries) {
        SCOPED_TRACE(registry ? registry : "<no file>");
        if (registry)
            write("registry.ini", registry);
        KSPlatformInfo info;
        EXPECT_EQ(info.getPhysicalMachine(), host);
        std::string name;
        EXPECT_EQ(info.getClientHostNameMangled(info.getPhysicalMachine().c_str(), name), 0);
        EXPECT_EQ(name, host);
        std::string text;
        EXPECT_EQ(info.getString("Platform", "sClientHostName", text), 0);
    }

    write("registry.ini", "[Platform]\nsPhysicalMachine = storage-a\n");
    KSPlatformInfo info;
    std::string name;
    EXPECT_EQ(info.getClientHostNameMangled("storage-a", name), 0);
    EXPECT_EQ(name, "storage-a");  // sClientHostName defaults to the physical machine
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

TEST_F(ClientConfig, AbsentClientsHaveNothing) {
    for (const char* clients :
         {static_cast<const char*>(nullptr), kClientsExample, "[client 7]\nhostname = h\njunk\n"}) {
        SCOPED_TRACE(clients ? clients : "<no file>");
        if (clients)
            write("clients.ini", clients);
        const long long id = clients == kClientsExample ? 8 : 7;
        KSClient client(id);
        std::string host = "untouched";
        EXPECT_NE(client.getNetworkHostname(host, nullptr), 0);
        EXPECT_EQ(host, "untouched");
        EXPECT_EQ(client.getClientProperties(nullptr), nullptr);
        bool devSnap = true;
        EXPECT_NE(Subclient(13).isDevSnapSubclient(devSnap, nullptr), 0);
        EXPECT_TRUE(devSnap);  // written only on success
    }
}

TEST_F(ClientConfig, PartialAndInvalidClientValues) {
    write("clients.ini",
          "[client 1]\n"
          "[client 2]\nhostname =\ndevsnap_initiator_iqn =\niscsi_port = 0\n"
          "[client 3]\niscsi_port = 3260x\n"
          "[client 4]\niscsi_port = 65536\n"
          "[client 5]\niscsi_port = -3260\n"
          "[client -6]\nhostname = negative-id\niscsi_port = 65535\n");
    struct Case {
        long long id;
        bool hasHost;
        bool hasPort;
        bool hasIQN;
    };
    const Case cases[] = {
        {1, false, false, false}, {2, false, false, true},  {3, false, false, false},
        {4, false, false, false}, {5, false, false, false}, {-6, true, true, false},
    };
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
          "[subclient 3]\ndevsnap = 2\n"
          "[subclient 4]\n"
          "[subclient 5]\ndevsnap = yes\n"
          "[subclient 18446744073709551615]\ndevsnap = 1\n");
    struct Case {
        unsigned long id;
        int answer;  // 0 or 1
        bool devSnap;
    };
    const Case cases[] = {
        {1, 0, true},
        {2, 0, false},
        {3, 0, false},
        {4, 0, false},
        {5, 1, true},  // unknown: left as it was
        {6, 1, true},  // no section: left as it was
        {18446744073709551615UL, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        bool devSnap = true;
        EXPECT_EQ(Subclient(c.id).isDevSnapSubclient(devSnap, nullptr) != 0 ? 1 : 0, c.answer);
        EXPECT_EQ(devSnap, c.devSnap);
    }
}

}  // namespace
