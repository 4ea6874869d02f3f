// The harness's host snapshot record and OS-utility object, as the plug-in uses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "HostOSUtil.h"
#include "HostSnapInfo.h"
#include "Printer.h"
#include "TempDir.h"

using namespace ksso::harness;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Keeps log lines and harness notes in separate lists, so a test can check one kind without the
// other getting in the way.
struct Captured : LogSink {
    struct Line {
        size_t record;
        int level;
        std::string function;  // "(none)" for logText
        std::string text;
    };
    std::vector<Line> lines;
    std::vector<std::string> notes;
    void PluginLog(size_t record, int level, const char* function,
                   const std::string& text) override {
        // A null function name is replaced here because building a std::string from a null pointer
        // is undefined.
        lines.push_back({record, level, function ? function : "(none)", text});
    }
    void HostNote(const std::string& text) override { notes.push_back(text); }
};

// Buffers of exactly the size offered, so that ASan sees any write past them.
std::unique_ptr<char[]> Buffer(size_t n) {
    // The bytes are left uninitialised, so a test that wants to prove a buffer untouched has to
    // fill it first.
    return std::unique_ptr<char[]>(new char[n]);
}

class HostSnapInfoTest : public testing::Test {
protected:
    SnapshotRecord record;
    RequestFlags flags{kVolumeFlagTargetSide | 1, kActionFlagRemap};
    Captured sink;
    // Builds the object on the first call, so a test can fill in record beforehand. Later calls
    // return the same object, which lets a test write through it and then read back.
    HostSnapInfo& snap() {
        if (!snap_)
            snap_ = std::make_unique<HostSnapInfo>(record, 2, flags, sink);
        return *snap_;
    }

private:
    // Declared after record, flags and sink, so it is destroyed before them and never outlives
    // what it was built from.
    std::unique_ptr<HostSnapInfo> snap_;
};

TEST_F(HostSnapInfoTest, MetadataTooSmallAnswersTwoWithTheSizeTerminatorIncluded) {
    record.metadata[114] = "12|SERIAL|iqn";  // 13 characters
    // The length goes in as the buffer size and comes back with two meanings: after answer 2 it is
    // the size needed with the NUL (13 + 1 = 14), after answer 0 the characters copied (13).
    short len = 10;
    auto small = Buffer(10);
    EXPECT_EQ(snap().getMetadata(114, small.get(), &len), 2);
    EXPECT_EQ(len, 14);
    // A buffer of exactly the size asked for, offered with that length, succeeds.
    auto exact = Buffer(static_cast<size_t>(len));
    EXPECT_EQ(snap().getMetadata(114, exact.get(), &len), 0);
    EXPECT_STREQ(exact.get(), "12|SERIAL|iqn");
    EXPECT_EQ(len, 13);
    // One byte short of that is still too small.
    short tight = 13;
    // Thirteen bytes would hold the characters but not the NUL, so the call has to ask for 14
    // again.
    auto shortBuf = Buffer(13);
    EXPECT_EQ(snap().getMetadata(114, shortBuf.get(), &tight), 2);
    EXPECT_EQ(tight, 14);
}

TEST_F(HostSnapInfoTest, MetadataAbsentIsNoValueAndWritesAreKept) {
    short len = 4095;
    auto buf = Buffer(4096);
    // Answer 1 means there is no such entry, as distinct from 2, which means the buffer is too
    // small.
    EXPECT_EQ(snap().getMetadata(115, buf.get(), &len), 1);
    EXPECT_EQ(snap().setMetadata(115, "iqn.t:1"), 0);
    EXPECT_EQ(snap().getMetadata(115, buf.get(), &len), 0);
    EXPECT_STREQ(buf.get(), "iqn.t:1");
    // Looks in the fixture's own record, which shows that the write went through to it and not
    // just into the object.
    EXPECT_EQ(record.metadata.at(115), "iqn.t:1");
}

TEST_F(HostSnapInfoTest, ShortLengthTextsFitCharactersPlusTerminatorOrAreRefused) {
    record.uuid = "abcdef";
    record.mappedDevice = "/dev/sdb";
    // Here the length leaves out the NUL: 6 is enough for the 6 characters of "abcdef" in a 7-byte
    // buffer. getMetadata would refuse the same pair, since its length has to cover the NUL as
    // well.
    short len = 6;
    auto buf = Buffer(7);  // the length counts characters; one more for the NUL
    EXPECT_EQ(snap().getSnapUUID(buf.get(), &len), 0);
    EXPECT_STREQ(buf.get(), "abcdef");
    EXPECT_EQ(len, 6);
    len = 8;
    auto dev = Buffer(9);
    EXPECT_EQ(snap().getMappedSnapDevice(dev.get(), &len), 0);
    EXPECT_STREQ(dev.get(), "/dev/sdb");
    // Too long for the buffer: refused, never cut, and the harness says so.
    len = 5;
    auto small = Buffer(6);
    // A known fill makes a partial copy visible: had any text been written from the start, the
    // first byte would no longer be 'Z'.
    std::memset(small.get(), 'Z', 6);
    EXPECT_EQ(snap().getSnapUUID(small.get(), &len), 1);
    EXPECT_EQ(small[0], 'Z');
    // ElementsAre also demands that this is the only note, so the two calls that succeeded above
    // must have stayed silent.
    EXPECT_THAT(sink.notes, ElementsAre(HasSubstr("the snapshot UUID (6 bytes) does not fit")));
}

TEST_F(HostSnapInfoTest, AClearedDeviceIsNoDevice) {
    // Set first, so that the answer 1 below is due to the clearing and not to a record that never
    // had a device.
    record.mappedDevice = "/dev/sdb";
    EXPECT_EQ(snap().setMappedSnapDevice(""), 0);
    short len = 1023;
    auto buf = Buffer(1024);
    EXPECT_EQ(snap().getMappedSnapDevice(buf.get(), &len), 1);
    EXPECT_EQ(snap().getSnapUUID(buf.get(), &len), 1);  // no UUID either
}

TEST_F(HostSnapInfoTest, ClientInitiatorLengthIsTheBufferSize) {
    // This length is an int and covers the whole buffer, NUL included. An unknown initiator is
    // still a success with length 0, whereas a missing UUID or device answers 1.
    int len = 1024;
    auto buf = Buffer(1024);
    EXPECT_EQ(snap().getClientInitiatorIQN(buf.get(), &len), 0);
    EXPECT_EQ(len, 0);  // none known
    EXPECT_STREQ(buf.get(), "");
    record.clientInitiatorIQN = "iqn.a:b";  // 7 characters need 8 bytes
    len = 8;
    auto exact = Buffer(8);
    EXPECT_EQ(snap().getClientInitiatorIQN(exact.get(), &len), 0);
    EXPECT_STREQ(exact.get(), "iqn.a:b");
    EXPECT_EQ(len, 7);
    // Seven characters with their NUL need 8 bytes, so 7 is refused. The answer is 1, not the 2
    // that getMetadata gives for a small buffer.
    len = 7;
    auto small = Buffer(7);
    EXPECT_EQ(snap().getClientInitiatorIQN(small.get(), &len), 1);
}

TEST_F(HostSnapInfoTest, ValuesFlagsAndNumbers) {
    record.subclientId = 12;
    record.mountHostId = 7;
    record.multiTargetFlag = true;
    record.engineId = -3;
    // Too large for 32 bits, so getSnapId would fail the check below if the id were narrowed on
    // the way.
    record.id = 1LL << 40;
    int v = -1;
    EXPECT_EQ(snap().getValue(1, &v), 0);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(snap().getValue(4, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(snap().getValue(14, &v), 0);
    EXPECT_EQ(v, 33);
    // Reset so that the two refused calls can be shown to leave the output alone: it must still be
    // -1 after both.
    v = -1;
    EXPECT_EQ(snap().getValue(28, &v), 1);  // no SCSI server host id in this record
    EXPECT_EQ(snap().getValue(99, &v), 1);
    EXPECT_EQ(v, -1);
    long long a = 0;
    EXPECT_EQ(snap().getValue64(24, &a), 0);
    EXPECT_EQ(a, 1LL << 37);
    // Code 14 is answered by getValue but refused here, so the two calls do not accept the same
    // codes.
    EXPECT_EQ(snap().getValue64(14, &a), 1);
    EXPECT_TRUE(snap().testSnapFlag(0x8000));
    EXPECT_FALSE(snap().testSnapFlag(0x4000));
    EXPECT_EQ(snap().getSnapEngineId(), -3);
    EXPECT_EQ(snap().getSnapId(), 1LL << 40);
    EXPECT_EQ(snap().setSnapStatus(9), 0);
    EXPECT_EQ(snap().getSnapStatus(), 9);
    // The status has to land in the record too, since the status table is printed from the
    // records.
    EXPECT_EQ(record.status, 9);
}

TEST_F(HostSnapInfoTest, LogsCarryTheRecordLevelFunctionAndFormattedText) {
    // The arguments are formatted in printf style before they reach the sink, and the record
    // number 2 is the one the fixture passed to the constructor.
    snap().logMessage(2, "F::g", "LUN %d of [%s]", 7, "iqn.t");
    snap().logText(3, "plain");
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0].record, 2u);
    EXPECT_EQ(sink.lines[0].level, 2);
    EXPECT_EQ(sink.lines[0].function, "F::g");
    EXPECT_EQ(sink.lines[0].text, "LUN 7 of [iqn.t]");
    EXPECT_EQ(sink.lines[1].function, "(none)");
    // The record number is the first argument but the level is printed first. A newline becomes a
    // backslash and n, and byte 1 becomes \x01, so one message stays on one line.
    EXPECT_EQ(FormatLogLine(0, 1, "f", "two\nlines\x01"), "L1 #0 f: two\\nlines\\x01");
    // A null function drops both the name and its colon.
    EXPECT_EQ(FormatLogLine(3, 2, nullptr, "t"), "L2 #3 t");
}

TEST(Printer, TableShowsStatusNamesAndMetadata) {
    SnapshotSet set;
    set.snapshots.resize(2);
    set.snapshots[0].status = 9;
    set.snapshots[0].uuid = "u0";
    // Entry 7 is expected with its number in front, as "7=x"; for 114 and 115 only the values are
    // looked for.
    set.snapshots[0].metadata = {{115, "iqn.t:0"}, {114, "1|S|q"}, {7, "x"}};
    set.snapshots[1].status = 77;
    std::ostringstream out;
    PrintStatusTable(out, set);
    std::string text = out.str();
    EXPECT_THAT(text, HasSubstr("9 SnapMapped"));
    EXPECT_THAT(text, HasSubstr("iqn.t:0"));
    EXPECT_THAT(text, HasSubstr("1|S|q"));
    EXPECT_THAT(text, HasSubstr("7=x"));
    // The leading newline ties the match to the start of a row: index 1, then status 77.
    EXPECT_THAT(text, HasSubstr("\n1  77 "));
}

TEST(InitiatorName, ParsedFromTheInitiatorFile) {
    // The commented-out entry comes first and must be passed over. Blanks before the key, after
    // the equals sign and at the end of the line are dropped.
    EXPECT_EQ(ParseInitiatorName("## comment\n# InitiatorName=iqn.no\n"
                                 "  InitiatorName= iqn.1993-08.org.debian:01:abc \n"),
              "iqn.1993-08.org.debian:01:abc");
    EXPECT_EQ(ParseInitiatorName("GenerateName=yes\n"), "");
    EXPECT_EQ(ParseInitiatorName(""), "");
}

class HostOSUtilTest : public testing::Test {
protected:
    e2e::TempDir dir;
    Captured sink;
    HostOSUtilOptions options;
    void SetUp() override {
        // Only the path is set and no file is written, which is what the test for a missing
        // initiator file depends on.
        options.initiatorNameFile = dir / "initiatorname.iscsi";
        // Not created here either, so a test sees no kernel transport until it calls AddTransport.
        options.sysfsRoot = dir / "sys";
        options.iscsiadm = dir / "iscsiadm";
        // Records its arguments and answers with the exit code in the file "rc".
        e2e::WriteText(options.iscsiadm, "#!/bin/sh\necho \"$@\" >> " + (dir / "calls") +
                                             "\nexit $(cat " + (dir / "rc") + ")\n");
        ::chmod(options.iscsiadm.c_str(), 0755);
        // The stub succeeds unless a test overwrites this. The "calls" file is not created here;
        // it appears once the stub runs.
        e2e::WriteText(dir / "rc", "0");
    }
    // mkdir creates a single level, so each parent has to come before its child.
    void AddTransport() {
        ::mkdir((dir / "sys").c_str(), 0755);
        ::mkdir((dir / "sys/class").c_str(), 0755);
        ::mkdir((dir / "sys/class/iscsi_transport").c_str(), 0755);
        ::mkdir((dir / "sys/class/iscsi_transport/tcp").c_str(), 0755);
    }
    // Makes a new object from the current options each time, so a test may change options or files
    // between calls. Both lists end with a null pointer.
    int Refresh() {
        HostOSUtil os(options, sink);
        const char* initiators[] = {"iqn.l:1", nullptr};
        const char* devices[] = {"/dev/sdb", "/dev/sdc", nullptr};
        return os.refreshISCSIInitiator(0, initiators, devices);
    }
};

TEST_F(HostOSUtilTest, LocalInitiatorFromTheFlagOrTheFile) {
    e2e::WriteText(options.initiatorNameFile, "InitiatorName=iqn.file:host\n");
    auto buf = Buffer(1024);
    short len = 1023;
    {
        HostOSUtil os(options, sink);
        EXPECT_TRUE(os.getLocalInitiatorIQN(0, buf.get(), &len));
        EXPECT_STREQ(buf.get(), "iqn.file:host");
        EXPECT_EQ(len, 13);
    }
    // The initiator file is still in place, so this shows that the option wins over it.
    options.initiatorName = "iqn.flag:host";
    // The first call overwrote the length with 13, so the full size has to be offered again.
    len = 1023;
    HostOSUtil os(options, sink);
    EXPECT_TRUE(os.getLocalInitiatorIQN(0, buf.get(), &len));
    EXPECT_STREQ(buf.get(), "iqn.flag:host");
}

TEST_F(HostOSUtilTest, NoInitiatorFileAnswersFalseAndSaysWhy) {
    HostOSUtil os(options, sink);
    auto buf = Buffer(1024);
    short len = 1023;
    EXPECT_FALSE(os.getLocalInitiatorIQN(0, buf.get(), &len));
    EXPECT_THAT(sink.notes, ElementsAre(HasSubstr("initiatorname.iscsi: cannot open")));
}

TEST_F(HostOSUtilTest, WithoutAKernelTransportTheRescanIsSkipped) {
    // Skipping the rescan still counts as success. Two notes are expected: the request with its
    // lists, then the skip.
    EXPECT_EQ(Refresh(), 0);
    EXPECT_EQ(e2e::ReadText(dir / "calls"), "");  // iscsiadm never ran
    EXPECT_THAT(sink.notes, ElementsAre(HasSubstr("[iqn.l:1], devices [/dev/sdb, /dev/sdc]"),
                                        HasSubstr("skipped")));
}

TEST_F(HostOSUtilTest, WithATransportTheSessionsAreRescanned) {
    AddTransport();
    struct Case {
        const char* rc;
        int answer;
        const char* note;
    };
    // Exit 21 is taken as having no session and answers 0 like a clean run, while exit 6 is passed
    // on as failure 1.
    for (const Case& c : {Case{"0", 0, "ran `"}, Case{"21", 0, "no session to rescan"},
                          Case{"6", 1, "failed (exit 6)"}}) {
        SCOPED_TRACE(c.rc);
        e2e::WriteText(dir / "rc", c.rc);
        // The stub appends to this file, so without the reset the second case would read two
        // lines.
        e2e::WriteText(dir / "calls", "");
        sink.notes.clear();
        EXPECT_EQ(Refresh(), c.answer);
        EXPECT_EQ(e2e::ReadText(dir / "calls"), "-m session --rescan\n");
        // The request is noted first, so the outcome is the last note.
        EXPECT_THAT(sink.notes.back(), HasSubstr(c.note));
    }
}

// The kernel's session class, present and empty, leaves nothing to rescan:
// no run. One session in it, or a class that is not there, and iscsiadm runs.
TEST_F(HostOSUtilTest, NoRescanRunWhenTheKernelShowsNoSession) {
    AddTransport();
    const std::string sessions = dir / "sys/class/iscsi_session";
    ::mkdir(sessions.c_str(), 0755);
    EXPECT_EQ(Refresh(), 0);
    EXPECT_EQ(e2e::ReadText(dir / "calls"), "");
    EXPECT_THAT(sink.notes.back(), HasSubstr("no iSCSI session to rescan"));

    ::mkdir((sessions + "/session3").c_str(), 0755);  // another tool's, say
    EXPECT_EQ(Refresh(), 0);
    // The file was still empty after the first refresh, so this single line proves exactly one
    // run, caused by the new session.
    EXPECT_EQ(e2e::ReadText(dir / "calls"), "-m session --rescan\n");
}

TEST_F(HostOSUtilTest, AnIscsiadmThatCannotRunIsSkipped) {
    AddTransport();
    // The transport is present, so the skip can only come from the program that is not there.
    // Unlike an exit code of 6, this is not a failure.
    options.iscsiadm = dir / "no-such-iscsiadm";
    EXPECT_EQ(Refresh(), 0);
    EXPECT_THAT(sink.notes.back(), HasSubstr("skipped"));
}

}  // namespace
