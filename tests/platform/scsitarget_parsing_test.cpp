// The texts the tgt backend reads: property strings, listing arguments, tgt's
// show output and its own grant records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"
#include "scsitarget/core/LunListing.h"
#include "scsitarget/core/PropertyString.h"
#include "scsitarget/tgt/ShowOutput.h"
#include "scsitarget/core/TargetRecord.h"

using namespace ksso::scsitarget;

namespace {

// Feeds fixed or generated text to the backend's parsers and compares the resulting fields, with
// no tgtd involved. Property strings become BackingProps, a show listing becomes a vector of
// ShownTarget that FindTarget and FreeTid then search, and a target record goes to text and back.
// Malformed input must end in a Failure, never in a partly filled result. The generated listing
// takes the same path as the captured one, only at a much larger size.
TEST(TgtPropertyString, ReadsWhatEachMapperSends) {
    BackingProps dev = ParseBackingProps(" -h h1 -ti iqn.t:1 -ssid 1234-ab -sp KsPM -dtype mbr");
    EXPECT_EQ(dev.host, "h1");
    EXPECT_EQ(dev.targetIqn, "iqn.t:1");
    EXPECT_EQ(dev.snapUuid, "1234-ab");
    EXPECT_TRUE(dev.path.empty());
    EXPECT_TRUE(dev.poolManaged);
    EXPECT_EQ(dev.diskType, "mbr");

    BackingProps hw =
        ParseBackingProps(" -h h1 -ti iqn.t:2 -path /dev/sdb -sp KsPM -dtype raw -vtype disk");
    EXPECT_EQ(hw.path, "/dev/sdb");
    // Set by "-vtype disk", which the other two strings do not have.
    EXPECT_TRUE(hw.volumeDisk);

    BackingProps pseudo = ParseBackingProps(
        " -h h1 -ti iqn.t:3 -path /dev/mapper/x -sp KsPM -devuuid u-1 -dtype gpt");
    EXPECT_EQ(pseudo.path, "/dev/mapper/x");
    EXPECT_EQ(pseudo.devUuid, "u-1");
    EXPECT_EQ(pseudo.diskType, "gpt");
}

TEST(TgtPropertyString, APathMayHoldBlanks) {
    // A blank inside the value does not end it: the path runs on up to " -sp".
    EXPECT_EQ(ParseBackingProps(" -ti iqn.t:1 -path /srv/my disk.img -sp KsPM").path,
              "/srv/my disk.img");
}

TEST(TgtPropertyString, RefusesMalformedStrings) {
    // Variations on " -h h -ti t -ssid u", with something missing, repeated, unknown or wrongly
    // spaced. The backing store has to be given exactly once, as -ssid or as -path.
    const std::vector<std::string> bad = {
        "",
        "-h h -ti t -ssid u",               // no leading blank
        " -h h -ti t -ssid u ",             // trailing blank
        " -h h -ti t",                      // no backing store
        " -h h -ti t -ssid u -path /p",     // two backing stores
        " -h h -ssid u",                    // no target
        " -h h -ti t -ti t -ssid u",        // repeated option
        " -h h -ti t -ssid u -sp Other",    // unknown -sp value
        " -h h -ti t -ssid u -dtype ntfs",  // unknown disk type
        " -h h -ti t -ssid u -vtype tape",  // unknown volume type
        " -h h -ti t -ssid u -foo bar",     // unknown option
        " -h h -ti t -ssid  u",             // double blank
        " -h -ti t -ssid u",                // option without value
        " -x y -ti t -ssid u",              // unknown first option
    };
    for (const std::string& s : bad) {
        // A try block is used instead of EXPECT_THROW because the code, which must be negative,
        // and the message are checked as well.
        try {
            ParseBackingProps(s);
            ADD_FAILURE() << "accepted " << s;
        } catch (const Failure& f) {
            EXPECT_LT(f.code(), 0);
            EXPECT_NE(std::string(f.what()).find("property string"), std::string::npos) << s;
        }
    }
}

TEST(TgtLunListing, ArgumentsNameTheTarget) {
    // The command name appears again as an option in the arguments, and the two must agree: "lst"
    // with -llt is refused below.
    EXPECT_EQ(ListingTarget("llt", " -h storage-a -llt -ti iqn.x:t1"), "iqn.x:t1");
    // An empty host name leaves two blanks in a row, and that is accepted. With a single blank, as
    // in " -h -llt" below, the host value is missing and the string is refused.
    EXPECT_EQ(ListingTarget("llt", " -h  -llt -ti iqn.x:t1"), "iqn.x:t1");  // empty host name
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"lst", " -h a -llt -ti iqn.x:t"},
             {"llt", " -h a -ti iqn.x:t"},
             {"llt", "-h a -llt -ti iqn.x:t"},
             {"llt", " -h a -llt -ti "},
             {"llt", " -h -llt -ti iqn.x:t"},
         })
        EXPECT_THROW(ListingTarget(command, args), Failure) << command << args;
}

TEST(TgtLunListing, OneLinePerLunAndGrant) {
    TargetRecord r{"iqn.x:t", {}};
    // LUN 3 is added before LUN 1, yet the lines come out by LUN number.
    r.addLun(LunRecord{3, "S3", "/p3", {}});
    r.addLun(LunRecord{1, "S1", "/p1", {"iqn.a", "iqn.b"}});
    // The fields are serial, initiator and number. Two grants make two lines, while a LUN without
    // grants still gets one, with the middle field empty: "S3##3".
    EXPECT_EQ(ListingLines(r), (std::vector<std::string>{"S1#iqn.a#1", "S1#iqn.b#1", "S3##3"}));
}

// Captured from tgt 1.0.85 with one session open and both kinds of ACL entry.
const char* const kShow = R"(Target 1: iqn.2026-01.x:t1
    System information:
        Driver: iscsi
        State: ready
    I_T nexus information:
        I_T nexus: 3
            Initiator: iqn.2026-01.x:init1 alias: some host alias: odd
            Connection: 0
                IP Address: 127.0.0.1
    LUN information:
        LUN: 0
            Type: controller
            SCSI ID: IET     00010000
            SCSI SN: beaf10
            Size: 0 MB, Block size: 1
            Backing store type: null
            Backing store path: None
            Backing store flags: 
        LUN: 1
            Type: disk
            SCSI ID: abc
            SCSI SN: abc
            Size: 10 MB, Block size: 512
            Backing store type: rdwr
            Backing store path: /tmp/a dir/a.img
            Backing store flags: 
    Account information:
    ACL information:
        127.0.0.1
        iqn.2026-01.x:init1
Target 12: iqn.2026-01.x:t2
    System information:
        Driver: iscsi
        State: offline
    I_T nexus information:
    LUN information:
        LUN: 0
            Type: controller
            SCSI SN: beaf120
            Backing store path: None
    Account information:
    ACL information:
)";

TEST(TgtShowOutput, ReadsTargetsLunsSessionsAndAcl) {
    std::vector<ShownTarget> all = ParseShowTargets(kShow);
    ASSERT_EQ(all.size(), 2u);
    const ShownTarget& t = all[0];
    EXPECT_EQ(t.tid, 1);
    EXPECT_EQ(t.name, "iqn.2026-01.x:t1");
    EXPECT_EQ(t.state, "ready");
    // The alias in the sample contains " alias: " itself, so the initiator has to be cut at the
    // first occurrence; cutting at the last would leave part of the alias in the name.
    ASSERT_EQ(t.nexuses.size(), 1u);
    EXPECT_EQ(t.nexuses[0].id, 3);
    EXPECT_EQ(t.nexuses[0].initiator, "iqn.2026-01.x:init1");  // the alias is not part of it
    EXPECT_EQ(t.nexuses[0].connections, std::vector<int>{0});
    // The sample lists LUN 0 and LUN 1; the controller at LUN 0 is not a data LUN.
    ASSERT_EQ(t.dataLuns().size(), 1u);
    EXPECT_EQ(t.dataLuns()[0]->number, 1);
    EXPECT_EQ(t.dataLuns()[0]->serial, "abc");
    // The blank in the directory name belongs to the path.
    EXPECT_EQ(t.dataLuns()[0]->path, "/tmp/a dir/a.img");
    // Addresses and iSCSI names share one list, in the order they were printed.
    EXPECT_EQ(t.acl, (std::vector<std::string>{"127.0.0.1", "iqn.2026-01.x:init1"}));
    EXPECT_TRUE(t.admits("iqn.2026-01.x:init1"));
    // Names are compared with regard to case.
    EXPECT_FALSE(t.admits("iqn.2026-01.x:INIT1"));

    EXPECT_EQ(all[1].tid, 12);
    EXPECT_EQ(all[1].state, "offline");
    EXPECT_TRUE(all[1].dataLuns().empty());
    EXPECT_TRUE(all[1].acl.empty());
    // The result points into the vector, so it is valid only while `all` exists and is not
    // changed.
    EXPECT_EQ(FindTarget(all, "iqn.2026-01.x:t2"), &all[1]);
    // The whole name must match: "t" is a prefix of both targets and finds neither.
    EXPECT_EQ(FindTarget(all, "iqn.2026-01.x:t"), nullptr);
    // Tids 1 and 12 are taken, and the lowest gap is 2, not 13.
    EXPECT_EQ(FreeTid(all), 2);
}

TEST(TgtShowOutput, EmptyAndUnreadableListings) {
    // No output at all means no targets and is not an error.
    EXPECT_TRUE(ParseShowTargets("").empty());
    // A section needs a target to belong to, so one that comes before any "Target" line is
    // refused.
    EXPECT_THROW(ParseShowTargets("    LUN information:\n"), Failure);
    // Only plain digits are taken as a tid: a sign, an extra blank or a number too large to hold
    // is refused.
    for (const char* badTid : {"x", "", "-1", "+1", " 1", "99999999999999999999"})
        EXPECT_THROW(ParseShowTargets("Target " + std::string(badTid) + ": iqn.a\n"), Failure)
            << badTid;
    // The digits must reach the end of the line; "3x" is not read as 3.
    EXPECT_THROW(ParseShowTargets("Target 1: iqn.a\n    I_T nexus information:\n"
                                  "        I_T nexus: 3x\n"),
                 Failure);
    // A line that fits nowhere in the layout is an error, so a message printed in place of the
    // listing is not taken for an empty one.
    EXPECT_THROW(ParseShowTargets("tgtadm: something else\n"), Failure);
    // Numbers wider than an int are refused, not wrapped into another target's or LUN's.
    for (const char* wide : {"Target 4294967297: iqn.a\n",
                             "Target 1: iqn.a\n    LUN information:\n        LUN: 4294967298\n",
                             "Target 1: iqn.a\n    I_T nexus information:\n        I_T nexus: 1\n"
                             "            Connection: 4294967295\n"})
        EXPECT_THROW(ParseShowTargets(wide), Failure) << wide;
}

// One target as tgt prints it, with names at the iSCSI maximum of 223 bytes.
std::string LongName(const std::string& prefix, int n) {
    // The number is written before the fill, which keeps names of different tids apart at equal
    // length.
    std::string name = prefix + std::to_string(n) + ".";
    name.resize(223, 'x');
    return name;
}

// Gives one target a session, the controller, one data LUN and four ACL entries. The name, serial,
// path and initiator all contain the tid, so a value that ended up in the wrong target would show.
std::string ShowOneTarget(int tid) {
    const std::string host = LongName("iqn.2026-01.x:host.", tid);
    std::string t = "Target " + std::to_string(tid) + ": " + LongName("iqn.2026-01.x:t.", tid) +
                    "\n    System information:\n        Driver: iscsi\n        State: ready\n" +
                    "    I_T nexus information:\n        I_T nexus: " + std::to_string(tid) +
                    "\n            Initiator: " + host + " alias: node " + std::to_string(tid) +
                    "\n            Connection: 0\n                IP Address: 10.0.0.1\n" +
                    "    LUN information:\n        LUN: 0\n            Type: controller\n" +
                    "            SCSI SN: beaf" + std::to_string(tid) + "0\n" +
                    "            Backing store path: None\n        LUN: 1\n" +
                    "            Type: disk\n            SCSI SN: S" + std::to_string(tid) +
                    "\n            Backing store path: /srv/snap/" + std::to_string(tid) +
                    ".img\n    Account information:\n    ACL information:\n";
    for (char c : std::string("abcd"))
        t += "        " + LongName(std::string("iqn.2026-01.x:") + c + ".", tid) + "\n";
    return t;
}

TEST(TgtShowOutput, ReadsAListingOfTwentyMegabytesWhole) {
    // Six names of 223 bytes and some 570 bytes of layout make about 1.9 kB per target, so 11000
    // targets give roughly 21 MB. That is just above the size asserted below: fewer targets or a
    // shorter text can fall under it.
    constexpr int kTargets = 11000;
    std::string text;
    for (int tid = 1; tid <= kTargets; ++tid)
        text += ShowOneTarget(tid);
    ASSERT_GT(text.size(), 20u * 1000 * 1000);

    std::vector<ShownTarget> all = ParseShowTargets(text);
    ASSERT_EQ(all.size(), static_cast<size_t>(kTargets));
    // The first, a middle and the last target stand for the rest, whose number was checked above.
    // The last one would suffer first if the end of the text were lost.
    for (int tid : {1, 5500, kTargets}) {
        const ShownTarget& t = all[static_cast<size_t>(tid - 1)];
        SCOPED_TRACE(tid);
        EXPECT_EQ(t.tid, tid);
        EXPECT_EQ(t.name, LongName("iqn.2026-01.x:t.", tid));
        ASSERT_EQ(t.nexuses.size(), 1u);
        EXPECT_EQ(t.nexuses[0].initiator, LongName("iqn.2026-01.x:host.", tid));
        ASSERT_EQ(t.dataLuns().size(), 1u);
        EXPECT_EQ(t.dataLuns()[0]->serial, "S" + std::to_string(tid));
        EXPECT_EQ(t.acl.size(), 4u);
        // "d" is the last of the four ACL entries, so the list was read to its end.
        EXPECT_TRUE(t.admits(LongName("iqn.2026-01.x:d.", tid)));
    }
    EXPECT_EQ(FindTarget(all, LongName("iqn.2026-01.x:t.", kTargets)), &all.back());
    EXPECT_EQ(FreeTid(all), kTargets + 1);
}

TEST(TgtShowOutput, FreeTidTakesTheLowestGapFromTheStart) {
    // Only the tid is filled in, as FreeTid is being tested on nothing else.
    auto withTids = [](std::vector<int> tids) {
        std::vector<ShownTarget> targets;
        for (int tid : tids) {
            ShownTarget t;
            t.tid = tid;
            targets.push_back(t);
        }
        return targets;
    };
    EXPECT_EQ(FreeTid(withTids({})), 1);
    // The order of the targets does not matter; with 1 to 3 taken and no gap, the next number is
    // 4.
    EXPECT_EQ(FreeTid(withTids({3, 1, 2})), 4);
    EXPECT_EQ(FreeTid(withTids({5, 1, 3})), 2);
    // The second argument is the lowest tid to consider: 2 is free but below it, 3 is taken, so
    // the answer is 4.
    EXPECT_EQ(FreeTid(withTids({5, 1, 3}), 3), 4);
    EXPECT_EQ(FreeTid(withTids({1, 2}), 0), 3);  // 0 and below start at 1
    // The result is the next free number from the start on, 8, and not one above the highest tid
    // in use.
    EXPECT_EQ(FreeTid(withTids({1000000, 7}), 7), 8);
}

TEST(TgtTargetRecordText, RoundTripsPathsAndGrants) {
    TargetRecord r{"iqn.x:t", {}};
    // Added before LUN 1 to show that the record read back is ordered by number. The path holds a
    // blank, which must survive although blanks also separate the fields of a record line.
    r.addLun(LunRecord{2, "11111111-2222-4333-8444-555555555555", "/srv/a b.img", {"iqn.a"}});
    r.addLun(LunRecord{1, "S1", "/dev/sdb", {}});
    TargetRecord back = ParseRecord(FormatRecord(r));
    EXPECT_EQ(back.name, r.name);
    ASSERT_EQ(back.luns.size(), 2u);
    EXPECT_EQ(back.luns[0].number, 1);
    EXPECT_EQ(back.luns[1].path, "/srv/a b.img");
    EXPECT_EQ(back.luns[1].grants, std::vector<std::string>{"iqn.a"});
    // initiators() gathers the grants of the LUNs into a set; here only LUN 2 has one.
    EXPECT_EQ(back.initiators(), std::set<std::string>{"iqn.a"});
}

TEST(TgtTargetRecordText, RefusesDamagedRecords) {
    // The header and target lines that a record starts with. The cases built on it therefore fail
    // because of what is appended.
    const std::string head = "ksso-tgt-target 1\ntarget iqn.x:t\n";
    const std::vector<std::string> damaged = {
        "",
        "target iqn.x:t\n",                 // no header
        head + "lun 1 S1\n",                // no path
        head + "lun 0 S1 /p\n",             // LUN 0 is tgt's
        head + "lun 1 S /p\nlun 1 S /p\n",  // twice
        head + "grant 1 iqn.a\n",           // grant without its LUN
        head + "extra\n",
        "ksso-tgt-target 1\n",  // no target
    };
    // An empty record is refused here, unlike an empty show listing, which simply means no
    // targets.
    for (const std::string& text : damaged)
        EXPECT_THROW(ParseRecord(text), Failure) << text;
}

}  // namespace
