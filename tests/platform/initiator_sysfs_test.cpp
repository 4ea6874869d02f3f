// Finding a target's block device in sysfs and handing it out as /dev/NAME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "initiator/OpenIscsi.h"
#include "initiator/SysfsDevice.h"
#include "initiator/SysfsFile.h"
#include "initiator_support.h"
#include "os/GrantTag.h"

using namespace initiator_test;
using ksso::initiator::DiskLookup;
using ksso::initiator::FindDiskName;
using ksso::initiator::LunExpected;
using ksso::initiator::OpenIscsi;
using ksso::initiator::ReadSysfsFile;
using ksso::initiator::SessionWanted;
using ksso::initiator::SysfsRead;
using ksso::os::GrantTag;

namespace {

const std::string kIqn = "iqn.2026-12.com.example:snap-1";
// This name is kIqn with a 0 after it, so a comparison that stops at the length of kIqn would take
// the two for one target.
const std::string kOther = "iqn.2026-12.com.example:snap-10";
const std::string kHostA = "iqn.2026-12.com.example:mount-a";
const std::string kHostB = "iqn.2026-12.com.example:mount-b";

// The portal is fixed to the fake storage host's address and port, so only the initiator name
// tells one caller's wish from another's. A session has to match both to count as ours.
SessionWanted Wanted(const std::string& initiatorName = kThisHost) {
    SessionWanted w;
    w.portal = {kPortalAddress, kPortalPort};
    w.initiatorName = initiatorName;
    return w;
}

// Returns the whole result rather than the disk alone, so a test can also check which session was
// chosen, the reason in `why` and the refused files in `problems`. Left at its default, `expected`
// names no LUN, and the choice then rests on the tags and the number of disks.
DiskLookup Look(const FakeSysfs& tree, const std::string& initiatorName = kThisHost,
                const LunExpected& expected = {}) {
    return FindDiskName(tree.root().string(), kIqn, Wanted(initiatorName), expected);
}

LunExpected Expect(unsigned long lun, const std::string& serial) {
    LunExpected e;
    // `known` marks the number and serial as taken from a record.
    e.known = true;
    e.lun = lun;
    e.serial = serial;
    return e;
}

class InitiatorSysfs : public ::testing::Test {
protected:
    // Asks as kThisHost and without a recorded LUN; the reason for an empty answer is dropped, so
    // tests that check it use Look instead.
    std::optional<std::string> find(const std::string& iqn = kIqn) {
        return FindDiskName(sysfs.root().string(), iqn, Wanted(), {}).disk;
    }
    // Must stay declared before `sysfs`, whose initializer calls tmp.path(): members are built in
    // declaration order and destroyed in reverse, so the directory also outlives the tree inside
    // it.
    TempDir tmp;
    FakeSysfs sysfs{tmp.path() / "sys"};
};

// The last number of an address such as 2:0:0:1 is the LUN. LUN 0 comes first here and has no
// disk, so a lookup that gave up at the first LUN would find nothing.
TEST_F(InitiatorSysfs, TakesTheDiskBesideTheControllerLun) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:0");  // tgt's controller: no block device
    sysfs.lun(1, "2:0:0:1", "sdb");
    EXPECT_EQ(find(), "sdb");
}

TEST_F(InitiatorSysfs, TakesTheDiskNotItsPartition) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", "sdc", {"sdc1", "sdc2"});
    EXPECT_EQ(find(), "sdc");
}

// The other target has the lower session number, so taking the first session found would give sdb.
// Asking for kOther as well shows that the match is exact in both directions.
TEST_F(InitiatorSysfs, PicksTheSessionOfTheTarget) {
    // A name that only starts like ours is another target.
    sysfs.session(1, kOther);
    sysfs.lun(1, "2:0:0:1", "sdb");
    sysfs.session(3, kIqn);
    sysfs.lun(3, "4:0:0:1", "sdd");
    EXPECT_EQ(find(), "sdd");
    EXPECT_EQ(find(kOther), "sdb");
}

// Another storage host serving a target of the same name, a session in
// recovery after its storage host died, another tool's iface with its own
// initiator name: none of their disks is ours, whichever session is older.
TEST_F(InitiatorSysfs, OnlyOurSessionHandsADisk) {
    // Each entry spoils one property of a session that would otherwise be ours, and `said` is the
    // part of the reason that must name that property.
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything; the tree
        // and the session number come in as arguments.
        void (*make)(FakeSysfs&, int sid);
        const char* said;
    } others[] = {
        {"another portal", [](FakeSysfs& t, int s) { t.portal(s, "127.0.0.3", kPortalPort); },
         "it is through another portal (127.0.0.3:3260)"},
        {"another port", [](FakeSysfs& t, int s) { t.portal(s, kPortalAddress, 3261); },
         "it is through another portal (127.0.0.1:3261)"},
        {"in recovery", [](FakeSysfs& t, int s) { t.state(s, "FAILED"); },
         "it is FAILED, not LOGGED_IN"},
        {"another iface", [](FakeSysfs& t, int s) { t.iface(s, "other-tool"); },
         "it is another iface's (other-tool)"},
        {"another initiator name",
         [](FakeSysfs& t, int s) { WriteFile(t.sessionDir(s) / "initiatorname", kHostB + "\n"); },
         "it logged in as another initiator (iqn.2026-12.com.example:mount-b)"},
    };
    for (const auto& o : others) {
        // A fresh tree for each case, since the sessions made for one case would otherwise still
        // be there for the next.
        FakeSysfs tree(tmp.path() / o.what);
        tree.session(2, kIqn);
        tree.lun(2, "3:0:0:1", "sdb");
        o.make(tree, 2);
        const DiskLookup alone = Look(tree);
        EXPECT_EQ(alone.disk, std::nullopt) << o.what;
        // The session must be empty too: a caller may not take the number of a rejected session
        // for its own.
        EXPECT_EQ(alone.session, std::nullopt) << o.what;
        EXPECT_NE(alone.why.find("session 2 ("), std::string::npos) << alone.why;
        EXPECT_NE(alone.why.find(o.said), std::string::npos) << o.what << ": " << alone.why;
        // Ours beside it, made later.
        tree.session(12, kIqn);
        tree.lun(12, "13:0:0:1", "sdf");
        // The spoiled session 2 is still there, so the lookup has to pass over it and go on. 12
        // sorts before 2 as text and after it as a number, but only the properties of the sessions
        // may decide.
        const DiskLookup found = Look(tree);
        EXPECT_EQ(found.disk, "sdf") << o.what << ": " << found.why;
        EXPECT_EQ(found.session, 12u);
    }
}

// Both sessions pass every check that OnlyOurSessionHandsADisk spoils, so nothing tells them
// apart. The lookup must report the count rather than choose between sde and sdf.
TEST_F(InitiatorSysfs, TwoSessionsThatBothLookOursHandNothing) {
    sysfs.session(2, kIqn);
    sysfs.lun(2, "3:0:0:1", "sde");
    sysfs.session(12, kIqn);
    sysfs.lun(12, "13:0:0:1", "sdf");
    const DiskLookup found = Look(sysfs);
    EXPECT_EQ(found.disk, std::nullopt);
    EXPECT_NE(found.why.find("2 sessions of the target"), std::string::npos) << found.why;
}

// The record names the LUN: its number and unit serial, and the tag for us
// where the storage host tags it, prove the disk; nothing else is handed.
TEST_F(InitiatorSysfs, HandsOnlyTheRecordedLun) {
    // The tag is computed from the initiator name, so tagging for kThisHost and looking up as
    // kThisHost must agree.
    const std::string ours = GrantTag(kThisHost);
    const struct {
        const char* what;
        std::vector<std::tuple<std::string, std::string, std::string>> disks;  // hctl, serial, tag
        // What the lookup must hand out; std::nullopt where the record is not met, even if the tag
        // is ours.
        std::optional<std::string> disk;
        // Left empty in the cases that succeed: find("") returns 0 on any string, so the check of
        // `why` below then asks for nothing.
        std::string said;
    } cases[] = {
        {"the recorded LUN", {{"2:0:0:1", "SN-ONE", ours}}, "sdb", ""},
        {"untagged, the recorded LUN", {{"2:0:0:1", "SN-ONE", ""}}, "sdb", ""},
        {"another LUN and serial",
         {{"2:0:0:5", "SN-X", ""}},
         std::nullopt,
         "found LUN 5 serial SN-X at 127.0.0.1:3260, the record names LUN 1 serial SN-ONE"},
        {"the recorded LUN number with another serial",
         {{"2:0:0:1", "SN-X", ours}},
         std::nullopt,
         "found LUN 1 serial SN-X at 127.0.0.1:3260, the record names LUN 1 serial SN-ONE; not "
         "handed"},
        {"no unit serial page",
         {{"2:0:0:1", "", ours}},
         std::nullopt,
         "found LUN 1 of unknown serial at 127.0.0.1:3260, the record names LUN 1 serial SN-ONE"},
        {"tagged for another initiator",
         {{"2:0:0:1", "SN-ONE", GrantTag(kHostB)}},
         std::nullopt,
         "tagged for another initiator"},
        {"three LUNs tagged for us",
         {{"2:0:0:0", "SN-ZERO", ours}, {"2:0:0:1", "SN-ONE", ours}, {"2:0:0:2", "SN-TWO", ours}},
         "sdb",
         ""},
    };
    for (const auto& c : cases) {
        FakeSysfs tree(tmp.path() / c.what);
        tree.session(1, kIqn);
        for (const auto& [hctl, serial, tag] : c.disks) {
            // Derives the disk's letter from the LUN: 2:0:0:1 gives 'a' + 1, so sdb, and 2:0:0:5
            // gives sdf. This is why the cases that succeed expect sdb for LUN 1.
            const char letter =
                static_cast<char>('a' + std::stoi(hctl.substr(hctl.rfind(':') + 1)));
            tree.lun(1, hctl, std::string("sd") + letter);
            // An empty tag or serial in the table means that the attribute is not created at all,
            // not that it is there and empty.
            if (!tag.empty())
                tree.vpdPage(1, hctl, TgtDeviceIdPage(tag));
            if (!serial.empty())
                tree.serial(1, hctl, serial);
        }
        // The record is the same in every case, LUN 1 with serial SN-ONE; only what the target
        // shows changes. With three LUNs tagged for us, it is the record that settles the choice.
        const DiskLookup found = Look(tree, kThisHost, Expect(1, "SN-ONE"));
        EXPECT_EQ(found.disk, c.disk) << c.what << ": " << found.why;
        EXPECT_NE(found.why.find(c.said), std::string::npos) << c.what << ": " << found.why;
    }
}

// One tree grows step by step, in the order a login fills it: session, then LUNs, then a block
// device. The order matters, because each check relies on the later parts not being there yet.
TEST_F(InitiatorSysfs, NothingUntilABlockDeviceAppears) {
    EXPECT_EQ(find(), std::nullopt);  // no session at all
    sysfs.session(1, kIqn);
    EXPECT_EQ(find(), std::nullopt);  // no SCSI target scanned yet
    sysfs.lun(1, "2:0:0:0");
    sysfs.lun(1, "2:0:0:1");
    EXPECT_EQ(find(), std::nullopt);
    // Same address as two lines up, now with a disk: the block device turns up under a LUN that
    // was already listed.
    sysfs.lun(1, "2:0:0:1", "sdb");
    EXPECT_EQ(find(), "sdb");
    // A root that does not exist counts as no disk, the same as an empty one, and does not throw.
    EXPECT_EQ(FindDiskName((tmp.path() / "absent").string(), kIqn, Wanted(), {}).disk,
              std::nullopt);
}

// The name becomes the last part of /dev/NAME, so ".." would lead out of /dev to the root
// directory. Neither it nor a name with a space may come back as a disk.
TEST_F(InitiatorSysfs, NeverHandsOutANameThatIsAPath) {
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", "..");
    sysfs.lun(1, "2:0:0:2", "sd b");
    EXPECT_EQ(find(), std::nullopt);
}

// tgt shows every LUN of a shared target to every initiator it admits; each
// host takes the LUN tagged with the name its session logged in with,
// whatever the order of the LUNs.
TEST_F(InitiatorSysfs, EachHostTakesItsOwnLunOfASharedTarget) {
    // Both passes build the same LUNs and differ only in the name the session logged in with. For
    // kHostA the right LUN is the second disk, for kHostB the first, so a fixed choice by position
    // fails one of them.
    for (const auto& [host, disk] : {std::pair{kHostA, "sdc"}, std::pair{kHostB, "sdb"}}) {
        FakeSysfs tree(tmp.path() / host);
        tree.session(1, kIqn, host);
        tree.lun(1, "2:0:0:0");
        tree.taggedLun(1, "2:0:0:1", "sdb", GrantTag(kHostB));
        tree.taggedLun(1, "2:0:0:2", "sdc", GrantTag(kHostA));
        const DiskLookup found = Look(tree, host);
        EXPECT_EQ(found.disk, disk) << host;
        // The message is evaluated only when the check fails, which means that `problems` has an
        // entry; front() is therefore not called on an empty vector.
        EXPECT_TRUE(found.problems.empty()) << found.problems.front();
    }
}

// The LUNs are made in the order 10, 2, 9, while the message must name 9 before 10: sorted by
// number, not by creation or as text, where 10 would come first. LUN 2 belongs to kHostB and is
// not counted.
TEST_F(InitiatorSysfs, WithoutTheRecordsLunSeveralTaggedForUsHandNothing) {
    sysfs.session(1, kIqn, kHostA);
    sysfs.taggedLun(1, "2:0:0:10", "sdd", GrantTag(kHostA));
    sysfs.taggedLun(1, "2:0:0:2", "sdb", GrantTag(kHostB));
    sysfs.taggedLun(1, "2:0:0:9", "sdc", GrantTag(kHostA));
    const DiskLookup found = Look(sysfs, kHostA);
    EXPECT_EQ(found.disk, std::nullopt);
    EXPECT_NE(found.why.find("2 LUNs (LUN 9 and LUN 10) are tagged for this initiator"),
              std::string::npos)
        << found.why;
}

// Targets set up before tagging, or by others, carry no tag: with a single
// disk there is nothing to confuse it with.
TEST_F(InitiatorSysfs, AnUntaggedTargetWithOneDiskGivesThatDisk) {
    const struct {
        const char* what;
        // std::nullopt leaves the page out. The other case has a page whose identifier is no grant
        // tag, which must count as untagged just the same. LUN 0 has no block device and so is not
        // a second disk.
        std::optional<std::string> page;
        std::string initiatorName;
    } cases[] = {
        {"no identification page", std::nullopt, kHostA},
        {"tgt's default identifier", TgtDeviceIdPage("IET     00010001"), kHostA},
    };
    for (const auto& c : cases) {
        FakeSysfs tree(tmp.path() / c.what);
        tree.session(1, kIqn, c.initiatorName);
        tree.lun(1, "2:0:0:0");
        tree.lun(1, "2:0:0:1", "sdb");
        if (c.page)
            tree.vpdPage(1, "2:0:0:1", *c.page);
        EXPECT_EQ(Look(tree, c.initiatorName).disk, "sdb") << c.what;
    }
}

// A disk that may be another host's is never handed out; the lookup says
// why, and the caller's retries go on until our LUN is scanned.
TEST_F(InitiatorSysfs, NoDiskWhenNoneIsTaggedForUs) {
    // The explicit length 4 keeps the zero bytes; without it the string would end at the first one
    // and be empty. The last two of the four bytes give the length of what follows, 4 for SN01.
    const std::string garbled = std::string("\0\x80\0\x04", 4) + "SN01";  // page 0x80
    const struct {
        const char* what;
        std::string initiatorName;
        std::vector<std::pair<std::string, std::optional<std::string>>> disks;  // hctl, page
        // Where the text ends with the semicolon after the counts, it also proves that no further
        // group of LUNs is listed: one more would put a comma there.
        std::string said;
    } cases[] = {
        {"two untagged disks",
         kHostA,
         {{"2:0:0:1", std::nullopt}, {"2:0:0:2", TgtDeviceIdPage("IET     00010002")}},
         "the target shows 2 LUNs and none is tagged for this initiator (" + kHostA + ", tag " +
             GrantTag(kHostA) +
             "): 2 carry no tag; a LUN granted to this host may not be "
             "scanned yet"},
        {"only the other host's LUN",
         kHostA,
         {{"2:0:0:1", TgtDeviceIdPage(GrantTag(kHostB))}},
         "the target shows 1 LUN and none is tagged for this initiator (" + kHostA + ", tag " +
             GrantTag(kHostA) + "): 1 carries another initiator's tag;"},
        {"another's and an untagged LUN",
         kHostA,
         {{"2:0:0:1", TgtDeviceIdPage(GrantTag(kHostB))}, {"2:0:0:2", std::nullopt}},
         "the target shows 2 LUNs and none is tagged for this initiator (" + kHostA + ", tag " +
             GrantTag(kHostA) + "): 1 carries another initiator's tag, 1 carries no tag;"},
        {"an identification page that is none",
         kHostA,
         {{"2:0:0:1", garbled}},
         "the target shows 1 LUN and none is tagged for this initiator (" + kHostA + ", tag " +
             GrantTag(kHostA) + "): 1 has an identification page that cannot be read;"},
    };
    for (const auto& c : cases) {
        FakeSysfs tree(tmp.path() / c.what);
        tree.session(3, kIqn, c.initiatorName);
        for (const auto& [hctl, page] : c.disks) {
            // Names the disk after the last digit of its address, so 2:0:0:2 becomes sd2. This
            // keeps the names distinct only while the LUNs in the table have a single digit.
            tree.lun(3, hctl, "sd" + hctl.substr(hctl.size() - 1));
            if (page)
                tree.vpdPage(3, hctl, *page);
        }
        const DiskLookup found = Look(tree, c.initiatorName);
        EXPECT_EQ(found.disk, std::nullopt) << c.what;
        // The session, its portal and the reason are searched for as one string, so the reason
        // must follow directly after the session it is about.
        EXPECT_NE(found.why.find("session 3 at 127.0.0.1:3260: " + c.said), std::string::npos)
            << c.what << "\n"
            << found.why;
    }
}

// What read() has taken in this process so far, or nothing where the
// kernel keeps no I/O accounting.
std::optional<long long> BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value;
    // Each line is a name with its colon and a number, so the pairs can be read with >>. If the
    // file cannot be opened, the first read fails and the loop does not run. The count covers the
    // whole process, so it includes the thread that runs the lookup.
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return std::nullopt;
}

// Anything may sit where an attribute should be; the lookup neither blocks
// nor reads more than a small cap, and says what it refused.
TEST_F(InitiatorSysfs, RefusesWhatIsNoRegularFileOrTooLarge) {
    const auto fifo = [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; };
    const auto directory = [](const fs::path& p) { return fs::create_directory(p); };
    // Device 1:3 is the null device on Linux. Creating a device node needs privileges; without
    // them mknod fails, and the loop below reports the case as a failure with the reason from
    // errno.
    const auto nullDevice = [](const fs::path& p) {
        return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    };
    // The link leads to a regular file that holds the right target name, so for `targetname` the
    // link itself is the only ground for refusal. Its target is relative and resolves beside the
    // link.
    const auto symlink = [](const fs::path& p) {
        WriteFile(p.string() + ".real", kIqn + "\n");
        fs::create_symlink(p.filename().string() + ".real", p);
        return true;
    };
    // Starts like a good attribute, but has no end of line for 16 MiB.
    const auto large = [](const fs::path& p) {
        WriteFile(p, kIqn);
        // Extends the file with zero bytes to 16 << 20, which is 16777216, without writing them
        // out.
        fs::resize_file(p, 16 << 20);
        return true;
    };
    const struct {
        const char* what;
        bool (*make)(const fs::path&);
        const char* said;
    } kinds[] = {
        {"fifo", fifo, "is a FIFO, not a regular file; not read"},
        {"directory", directory, "is a directory, not a regular file; not read"},
        {"device", nullDevice, "is a character device, not a regular file; not read"},
        {"symlink", symlink, "is a symbolic link, not a regular file; not read"},
        {"large", large, "holds 4096 bytes or more, more than any attribute; not read"},
    };
    // The two attributes serve different steps: `targetname` decides whether a session is the
    // target's, `vpd_pg83` whose LUN a disk is. A refusal at either step must leave no disk.
    for (const char* attribute : {"targetname", "vpd_pg83"}) {
        for (const auto& k : kinds) {
            const std::string what = std::string(attribute) + " " + k.what;
            FakeSysfs tree(tmp.path() / attribute / k.what);
            tree.session(1, kIqn, kHostA);
            tree.lun(1, "2:0:0:1", "sdb");
            const fs::path file = std::string(attribute) == "targetname"
                                      ? tree.sessionDir(1) / "targetname"
                                      : tree.lunDir(1, "2:0:0:1") / "vpd_pg83";
            // Clears the way for the replacement, as mkfifo and mknod fail on a path that exists.
            // Removing a path that is not there is no error.
            fs::remove(file);
            if (!k.make(file)) {
                ADD_FAILURE() << what << ": cannot make it (" << std::strerror(errno) << ")";
                continue;
            }
            const std::optional<long long> readBefore = BytesReadSoFar();
            // Runs in its own thread so that a blocked open() shows up as a timeout and does not
            // hang the test. std::launch::async is needed: a deferred call would start only at
            // get(), and wait_for would not wait for it.
            auto lookup = std::async(std::launch::async, [&tree] { return Look(tree, kHostA); });
            if (lookup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << what << ": the lookup blocked";
                // A writer lets a reader blocked in open() go on.
                const int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
                // With O_NONBLOCK, opening a FIFO for writing fails at once if no reader waits, so
                // there may be no descriptor to close.
                if (fd >= 0)
                    close(fd);
            }
            const DiskLookup found = lookup.get();
            EXPECT_EQ(found.disk, std::nullopt) << what;
            // Has to be an ASSERT, because the next check reads problems[0]. It ends the whole
            // test, not just this case.
            ASSERT_EQ(found.problems.size(), 1u) << what;
            // rfind with position 0 looks only at the start, so the problem must begin with the
            // full path followed by the refusal.
            EXPECT_EQ(found.problems[0].rfind(file.string() + " " + k.said, 0), 0u)
                << what << ": " << found.problems[0];
            const std::optional<long long> readAfter = BytesReadSoFar();
            if (readBefore && readAfter) {
                // 64 KiB leaves room for the other attributes the lookup reads, yet is far below
                // the 16 MiB of the large file, so reading that one whole would show.
                EXPECT_LT(*readAfter - *readBefore, 64 * 1024) << what;
            }
        }
    }
}

// The limit lies between 4095 and 4096 bytes: a file that reaches 4096 is refused, while an empty
// one is a valid read with no data.
TEST(InitiatorSysfsFile, ReadsAttributesUpToTheCap) {
    TempDir tmp;
    const fs::path file = tmp.path() / "attribute";
    const struct {
        size_t size;
        SysfsRead::Status status;
    } cases[] = {
        {0, SysfsRead::Status::Ok},
        {4095, SysfsRead::Status::Ok},
        {4096, SysfsRead::Status::Refused},
        {1 << 20, SysfsRead::Status::Refused},
    };
    for (const auto& c : cases) {
        WriteFile(file, std::string(c.size, 'a'));
        const SysfsRead r = ReadSysfsFile(file);
        EXPECT_EQ(r.status, c.status) << c.size;
        // A refused file yields empty data, not its first 4095 bytes, so a caller cannot mistake a
        // cut-off value for a whole one.
        EXPECT_EQ(r.data, c.status == SysfsRead::Status::Ok ? std::string(c.size, 'a') : "")
            << c.size;
    }
    EXPECT_EQ(ReadSysfsFile(tmp.path() / "absent").status, SysfsRead::Status::Missing);
    // Here a parent in the path is a regular file, which the system reports with a different error
    // than a missing name; both must come out as Missing.
    EXPECT_EQ(ReadSysfsFile(file / "below-a-file").status, SysfsRead::Status::Missing);
}

// The buffer is exactly as large as the caller says, so ASan sees any byte
// written past it.
struct Lookup {
    bool found;
    // The path up to its terminating zero on success, but the whole raw buffer on failure, so a
    // test can see whether it was touched.
    std::string text;
    size_t len;
};
// `len` goes in as the size of the buffer and comes back as whatever the call left there. A size
// of 0 is passed with a null buffer. The 'x' filling makes any write visible.
Lookup GetDevice(const OpenIscsi& initiator, size_t size) {
    std::vector<char> buf(size, 'x');
    size_t len = size;
    const bool found = initiator.getPhysicalDevice(kIqn, size ? buf.data() : nullptr, &len);
    return {found, found ? std::string(buf.data()) : std::string(buf.begin(), buf.end()), len};
}

TEST_F(InitiatorSysfs, WritesDevPathWithinTheCallersLength) {
    FakeIscsiadm iscsiadm(tmp.path());
    CapturedLog log;
    const OpenIscsi initiator(SettingsFor(iscsiadm, sysfs, &log));
    ASSERT_TRUE(initiator.loginTarget("127.0.0.1:3260", kIqn));
    // Taken after the login, so that the comparison at the end counts only the runs
    // getPhysicalDevice might add.
    const size_t loginRuns = iscsiadm.calls().size();
    const std::string name(40, 'n');
    sysfs.session(1, kIqn);
    sysfs.lun(1, "2:0:0:1", name);
    const std::string path = "/dev/" + name;

    // The path has 5 + 40 = 45 characters, so 46 bytes are just enough with the terminating zero.
    // The length returned is 45, without it.
    Lookup fits = GetDevice(initiator, path.size() + 1);
    EXPECT_TRUE(fits.found);
    EXPECT_EQ(fits.text, path);
    EXPECT_EQ(fits.len, path.size());

    // The first size, 45, is the edge: the characters would fit but the terminating zero would
    // not. A failure leaves both the buffer and the length as they were, so the length does not
    // tell the size needed.
    for (size_t size : {path.size(), size_t{16}, size_t{1}}) {
        Lookup tooSmall = GetDevice(initiator, size);
        EXPECT_FALSE(tooSmall.found) << size;
        EXPECT_EQ(tooSmall.text, std::string(size, 'x')) << "buffer touched";
        EXPECT_EQ(tooSmall.len, size);
    }
    EXPECT_FALSE(GetDevice(initiator, 0).found);
    char one[64];
    // Without a length the call cannot know how large the buffer is, so it must refuse even though
    // 64 bytes would do.
    EXPECT_FALSE(initiator.getPhysicalDevice(kIqn, one, nullptr));
    EXPECT_EQ(iscsiadm.calls().size(), loginRuns) << "the lookup needs no iscsiadm";
    EXPECT_NE(log.all().find("is " + path + ", but the 16-byte buffer given cannot hold it"),
              std::string::npos)
        << log.all();
}

}  // namespace
