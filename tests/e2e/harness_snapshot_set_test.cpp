// The snapshot-set file: what it holds, what it refuses, and how it is replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "SnapshotSet.h"
#include "TempDir.h"

using ksso::harness::ParseSnapshotSet;
using ksso::harness::SerializeSnapshotSet;
using ksso::harness::SnapshotSet;
using testing::HasSubstr;

namespace {

// Checks how snapshot-set files are read, written and replaced. One full text is parsed,
// serialized and parsed again; its second record is empty, which gives the tests a record with
// nothing set. A table of bad texts must be refused with the file name and the problem in the
// message, and the atomic writer is tried on a plain file, a symbolic link and a directory.
const char* kFullFile = R"({
  "request": {"volumeFlags": 3, "actionFlags": 4294967296, "serviceNumber": 81985529216486895},
  "snapshots": [
    {"uuid": "6f1c-a", "id": -5, "subNumber": 7, "multiTargetFlag": true, "engineId": 53,
     "subclientId": 12, "mountHostId": 7, "scsiServerHostId": 3,
     "mappedDevice": "/dev/sdq", "deviceDetails": "/mnt/snap", "deviceNumber": 4,
     "clientInitiatorIQN": "iqn.2026-12.com.example:mount-host",
     "metadata": {"SM_MDT_SCSI_TARGET_IQN": "iqn.t:1", "114": "1|S1|q", "900": "x"},
     "status": 11},
    {}
  ]
})";

TEST(SnapshotSetFile, ReadsEveryFieldAndKeepsAbsentIdsAbsent) {
    SnapshotSet set;
    std::string error;
    ASSERT_TRUE(ParseSnapshotSet(kFullFile, "f.json", set, error)) << error;
    EXPECT_EQ(set.request.volumeFlags, 3);
    // 4294967296 is 2^32, so a 32-bit field would lose it.
    EXPECT_EQ(set.request.actionFlags, 4294967296LL);
    // 81985529216486895 is the same number in decimal. It lies above 2^53, so reading it by way of
    // a double would change its last digits.
    EXPECT_EQ(set.request.serviceNumber, 0x123456789abcdefLL);
    ASSERT_EQ(set.snapshots.size(), 2u);
    const auto& r = set.snapshots[0];
    EXPECT_EQ(r.uuid, "6f1c-a");
    EXPECT_EQ(r.id, -5);
    EXPECT_EQ(r.subNumber, 7);
    EXPECT_TRUE(r.multiTargetFlag);
    EXPECT_EQ(r.engineId, 53);
    EXPECT_EQ(r.subclientId, 12);
    EXPECT_EQ(r.mountHostId, 7);
    EXPECT_EQ(r.scsiServerHostId, 3);
    EXPECT_EQ(r.mappedDevice, "/dev/sdq");
    EXPECT_EQ(r.deviceDetails, "/mnt/snap");
    EXPECT_EQ(r.deviceNumber, 4);
    EXPECT_EQ(r.clientInitiatorIQN, "iqn.2026-12.com.example:mount-host");
    // Keys may be given by name or by number and end up as numbers: SM_MDT_SCSI_TARGET_IQN becomes
    // 115, and 900 is accepted as it stands.
    EXPECT_EQ(r.metadata,
              (std::map<int, std::string>{{114, "1|S1|q"}, {115, "iqn.t:1"}, {900, "x"}}));
    EXPECT_EQ(r.status, 11);
    const auto& empty = set.snapshots[1];
    // An id left out must stay distinguishable from one given as 0.
    EXPECT_FALSE(empty.subclientId || empty.mountHostId || empty.scsiServerHostId);
    EXPECT_TRUE(empty.uuid.empty() && empty.metadata.empty());
}

TEST(SnapshotSetFile, WritesWhatItReadsAndNamesTheKnownKeys) {
    SnapshotSet set;
    std::string error;
    ASSERT_TRUE(ParseSnapshotSet(kFullFile, "f.json", set, error)) << error;
    std::string text = SerializeSnapshotSet(set);
    // Writing turns a known number back into its name, so "114" from the input comes out as
    // SM_MDT_SCSI_LUN_PROP, while 900 stays a number.
    EXPECT_THAT(text, HasSubstr("\"SM_MDT_SCSI_LUN_PROP\": \"1|S1|q\""));
    EXPECT_THAT(text, HasSubstr("\"900\": \"x\""));
    EXPECT_THAT(text, testing::Not(HasSubstr("subclientId\": null")));
    SnapshotSet again;
    ASSERT_TRUE(ParseSnapshotSet(text, "f.json", again, error)) << error;
    // The first written text already differs from kFullFile in its key names, so the comparison is
    // between two written texts: reading one and writing it again must change nothing.
    EXPECT_EQ(SerializeSnapshotSet(again), text);
    EXPECT_EQ(again.snapshots[0].metadata, set.snapshots[0].metadata);
    EXPECT_FALSE(again.snapshots[1].mountHostId.has_value());
}

struct BadFile {
    const char* what;
    // A std::string because some rows build their text at run time, such as the 32768 records; the
    // other members point at literals.
    std::string text;
    const char* error;  // the whole message begins with "f.json: "
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Failures then show the short name of the row and not the bytes of the struct.
void PrintTo(const BadFile& b, std::ostream* os) {
    *os << b.what;
}

class SnapshotSetRefuses : public testing::TestWithParam<BadFile> {};

TEST_P(SnapshotSetRefuses, NamingFilePlaceAndProblem) {
    SnapshotSet set;
    set.request.serviceNumber = 99;  // must survive a failed parse
    std::string error;
    EXPECT_FALSE(ParseSnapshotSet(GetParam().text, "f.json", set, error));
    EXPECT_THAT(error, testing::StartsWith("f.json: "));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
    // A refused text leaves the caller's set as it was: the 99 is still there and no record was
    // added.
    EXPECT_EQ(set.request.serviceNumber, 99);
    EXPECT_TRUE(set.snapshots.empty());
}

// Builds a set of n empty records, {"snapshots":[{},{}]} for n = 2. The table calls it with 32768,
// one more than the limit.
std::string ManyRecords(size_t n) {
    std::string s = R"({"snapshots":[)";
    for (size_t i = 0; i < n; ++i)
        s += i ? ",{}" : "{}";
    return s + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotSetRefuses,
    testing::Values(
        BadFile{"syntax", "{\"snapshots\": [\n  {\"id\": 1,}\n]}",
                "line 2, column 12: syntax error"},
        BadFile{"empty file", "", "line 1, column 1"},
        BadFile{"not an object", "[]", "top level: expected an object"},
        BadFile{"no snapshots", "{}", "the field \"snapshots\" is missing"},
        BadFile{"no records", R"({"snapshots": []})", "snapshots: a request needs at least one"},
        BadFile{"too many records", ManyRecords(32768), "at most 32767"},
        BadFile{"unknown top-level field", R"({"snapshot": []})",
                "snapshot: unknown field (known: request, snapshots)"},
        BadFile{"misspelt record field", R"({"snapshots": [{}, {"mappedDevices": "/d"}]})",
                "snapshots[1].mappedDevices: unknown field"},
        BadFile{"text expected", R"({"snapshots": [{"uuid": 5}]})",
                "snapshots[0].uuid: expected a text, got 5"},
        BadFile{"16-bit engine id", R"({"snapshots": [{"engineId": 40000}]})",
                "snapshots[0].engineId: expected an integer from -32768 to 32767, got 40000"},
        BadFile{"fraction", R"({"snapshots": [{"status": 1.5}]})",
                "snapshots[0].status: expected an integer"},
        BadFile{"id beyond 64 bits", R"({"snapshots": [{"id": 18446744073709551615}]})",
                "snapshots[0].id: expected an integer from"},
        BadFile{"boolean flag", R"({"snapshots": [{"multiTargetFlag": 1}]})",
                "snapshots[0].multiTargetFlag: expected true or false"},
        BadFile{"NUL inside a text", R"({"snapshots": [{"mappedDevice": "/dev/a\u0000b"}]})",
                "snapshots[0].mappedDevice: the text holds a NUL character"},
        BadFile{"metadata key", R"({"snapshots": [{"metadata": {"LUN": "1||"}}]})",
                "snapshots[0].metadata.LUN: a metadata key is"},
        BadFile{"metadata key by name and number",
                R"({"snapshots": [{"metadata": {"115": "a", "SM_MDT_SCSI_TARGET_IQN": "b"}}]})",
                "key 115 is given twice"},
        BadFile{"metadata value", R"({"snapshots": [{"metadata": {"114": 7}}]})",
                "snapshots[0].metadata.114: expected a text, got 7"},
        BadFile{"metadata too long for a 16-bit length",
                R"({"snapshots": [{"metadata": {"114": ")" + std::string(32767, 'x') + "\"}}]}",
                "longer than the host's 16-bit length allows"},
        BadFile{"field given twice", "{\"snapshots\": [{}, {\"status\": 1, \"status\": 2}]}",
                "snapshots[1].status: the field is given twice"},
        BadFile{"side fixed in the file", R"({"request": {"volumeFlags": 33}, "snapshots": [{}]})",
                "request.volumeFlags: bit 5 (the target side) is chosen with --target-side"},
        BadFile{"remap fixed in the file",
                R"({"request": {"actionFlags": 137438953472}, "snapshots": [{}]})",
                "request.actionFlags: bit 37 (remap) is chosen with --remap"}),
    [](const testing::TestParamInfo<BadFile>& info) {
        // Test names may hold letters, digits and underscores, so "16-bit engine id" becomes
        // 16_bit_engine_id. The results have to be unique within the suite: two rows whose names
        // differ in punctuation alone would clash.
        std::string n;
        for (char c : std::string(info.param.what))
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(AtomicFile, ReplacesTheContentKeepsTheModeAndLeavesNoTemporaryFile) {
    e2e::TempDir dir;
    std::string path = dir / "set.json";
    e2e::WriteText(path, "old");
    ::chmod(path.c_str(), 0640);
    std::string error;
    ASSERT_TRUE(ksso::harness::WriteFileAtomically(path, "new content", error)) << error;
    EXPECT_EQ(e2e::ReadText(path), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that stat puts in st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"set.json"});
}

TEST(AtomicFile, WritesThroughASymbolicLinkToTheFileItNames) {
    e2e::TempDir dir;
    e2e::WriteText(dir / "real.json", "old");
    ASSERT_EQ(::symlink("real.json", (dir / "link.json").c_str()), 0);
    std::string error;
    ASSERT_TRUE(ksso::harness::WriteFileAtomically(dir / "link.json", "new", error)) << error;
    EXPECT_EQ(e2e::ReadText(dir / "real.json"), "new");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not tell a kept link from a
    // regular file that had replaced it.
    ASSERT_EQ(::lstat((dir / "link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(AtomicFile, AFailedReplaceLeavesTheOldEntryAndNoTemporaryFile) {
    e2e::TempDir dir;
    // A directory cannot be replaced by a file: the rename fails after the write.
    ASSERT_EQ(::mkdir((dir / "set.json").c_str(), 0755), 0);
    e2e::WriteText(dir / "set.json/keep", "kept");
    std::string error;
    EXPECT_FALSE(ksso::harness::WriteFileAtomically(dir / "set.json", "new", error));
    EXPECT_THAT(error, HasSubstr("cannot replace the file"));
    // The list holds set.json but not the keep inside it, so a temporary file left beside the
    // directory would show here.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"set.json"});
    EXPECT_EQ(e2e::ReadText(dir / "set.json/keep"), "kept");
}

TEST(SnapshotSetFile, LoadNamesAMissingFile) {
    e2e::TempDir dir;
    SnapshotSet set;
    std::string error;
    EXPECT_FALSE(ksso::harness::LoadSnapshotSet(dir / "none.json", set, error));
    EXPECT_THAT(error, HasSubstr("none.json: cannot open: No such file or directory"));
}

}  // namespace
