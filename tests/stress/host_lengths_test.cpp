// Hosts and libraries that lie about lengths: buffers filled to the last byte
// without a terminator, lengths written back that are negative or far larger
// than the buffer, metadata that is always "too small". The plug-in must read
// exactly the buffer it offered, never past it (the sanitizer build checks),
// and treat what cannot be read as missing.
#include <gmock/gmock.h>

#include <climits>
#include <cstring>
#include <functional>

#include "FakeWorld.h"
#include "SweepWorld.h"

using namespace stress;
using testing::Contains;
using testing::HasSubstr;

namespace {

// Fills every byte the host may write into (the offered length and the
// terminator's place) and claims `claimed` bytes.
std::function<int(char*, short*)> Unterminated(char fill, short claimed) {
    // The returned hook reads the offered length before overwriting it, so the fill must come
    // first: with `claimed` at -1 the size would otherwise become 0 and nothing would be written.
    return [fill, claimed](char* buf, short* len) {
        std::memset(buf, fill, static_cast<size_t>(*len) + 1);
        *len = claimed;
        return 0;
    };
}

// Lies about one key only. Any other key gets 1 and an untouched buffer, so a caller that needs
// honest answers for the rest must handle those keys itself.
std::function<int(int, char*, short*)> UnterminatedMetadata(int key, char fill, short claimed) {
    return [key, fill, claimed](int k, char* buf, short* len) {
        if (k != key)
            return 1;
        std::memset(buf, fill, static_cast<size_t>(*len) + 1);
        *len = claimed;
        return 0;
    };
}

std::string Run(char c, size_t n) {
    return std::string(n, c);
}

std::vector<std::string> Props() {
    std::vector<std::string> out;
    for (const fakes::ServiceCall& c : fakes::Service().callsOf("CreateLun"))
        out.push_back(c.props);
    return out;
}

// `second` picks which recorded argument is returned. For LoginTarget the second one carries the
// target IQN, which is what the checks below compare.
std::vector<std::string> InitiatorArgs(const std::string& op, bool second) {
    std::vector<std::string> out;
    for (const fakes::InitiatorCall& c : fakes::Initiator().calls) {
        if (c.op == op)
            out.push_back(second ? c.second : c.first);
    }
    return out;
}

// One table row: `lie` installs hooks on a built World before the run, and `check` looks at what
// the run left in the fakes. `name` becomes part of the test's name, so it must be unique and hold
// only letters, digits or underscores.
struct Lie {
    std::string name;
    Scenario scenario;
    std::function<void(World&)> lie;
    std::function<void(World&, int result)> check;
};
// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Lie& l, std::ostream* os) {
    *os << l.name;
}

class HostLengthsTest : public testing::TestWithParam<Lie> {
protected:
    void SetUp() override {
        fakes::ResetAll();
        Plan().reset();
    }
    void TearDown() override { fakes::ResetAll(); }
};

TEST_P(HostLengthsTest, ReadsExactlyTheBufferItOffered) {
    const Lie& l = GetParam();
    World w(l.scenario);
    // The hooks sit on the World's own records and fakes, so they can only be set once it exists,
    // and must be in place before the run.
    l.lie(w);
    Plan().arm();
    const int result = w.run();
    EXPECT_TRUE(result == 0 || result == 1) << result;
    // A failed ASSERT inside `check` returns from that lambda only, so the balance checks below
    // still run.
    l.check(w, result);
    // Holds for failing runs too: a client or initiator created before the bad length was met must
    // still be destroyed.
    EXPECT_EQ(fakes::Service().clientsCreated, fakes::Service().clientsDestroyed);
    EXPECT_EQ(fakes::Initiator().instancesCreated, fakes::Initiator().instancesDestroyed);
}

// A host that always answers "too small" and asks for `size`: after three
// larger buffers the value counts as missing; a size that no buffer can have
// ends the reading at once.
Lie TooSmallForever(short size) {
    // A minus sign is not allowed in a test name, so -1 yields "MetadataTooSmallForever0Negative",
    // which also keeps it apart from the row for 0.
    return {"MetadataTooSmallForever" + std::to_string(size < 0 ? 0 : size) +
                (size < 0 ? "Negative" : ""),
            {Road::Discover, Kind::Hardware},
            [size](World& w) {
                for (auto& r : w.records) {
                    // The key is ignored, so no metadata of either record can be read.
                    r->getMetadataHook = [size](int, char*, short* len) {
                        *len = size;
                        return KSSO::SM_MDT_BUFFER_TOO_SMALL;
                    };
                }
            },
            [size](World& w, int result) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(w.statuses(), (std::vector<int>{13, 13}));
                std::vector<int> offered;
                for (const auto& read : w[0].metadataReads)
                    offered.push_back(read.len);
                // The first offer is 4095 whatever the host wants. SHRT_MAX then gives 4095,
                // 32767, 32767, 32767, and 1 gives 4095, 1, 1, 1; for 0 and -1 the first offer
                // stays the only one.
                std::vector<int> expected{4095};
                if (size > 0)
                    expected.insert(expected.end(), 3, size);
                EXPECT_EQ(offered, expected);
                EXPECT_THAT(
                    w.messages(),
                    Contains("Failed to get Target IQN Metadata - SM_MDT_SCSI_TARGET_IQN."));
                // Without a target IQN the run must stop before it asks the initiator for
                // anything.
                EXPECT_TRUE(fakes::Initiator().calls.empty());
            }};
}

// The rows vary the claim (huge, negative, zero, one) over equally full buffers, so a reader that
// trusted the returned length would fail in at least one of them.
const Lie kLies[] = {
    {"UnterminatedUUID",
     {Road::Map, Kind::DevSnap},
     [](World& w) {
         for (auto& r : w.records)
             r->getSnapUUIDHook = Unterminated('u', SHRT_MAX);
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         // The option before and the one after the value pin its length: one character more or
         // less than 1024 breaks the match.
         for (const std::string& p : Props())
             EXPECT_THAT(p, HasSubstr(" -ssid " + Run('u', 1024) + " -sp KsPM"));
         // The loop above passes when there are no calls at all; this count proves that both LUNs
         // were created.
         EXPECT_EQ(Props().size(), 2u);
         (void)w;
     }},
    {"UnterminatedDevicePathAndUUID",
     {Road::Map, Kind::PseudoBlock},
     [](World& w) {
         for (auto& r : w.records) {
             r->getSnapUUIDHook = Unterminated('u', -1);
             r->getMappedSnapDeviceHook = Unterminated('d', -1);
         }
     },
     [](World&, int result) {
         EXPECT_EQ(result, 0);
         ASSERT_EQ(Props().size(), 2u);
         for (const std::string& p : Props()) {
             EXPECT_THAT(p, HasSubstr(" -path " + Run('d', 1024) + " -sp KsPM"));
             EXPECT_THAT(p, HasSubstr(" -devuuid " + Run('u', 1024) + " -dtype gpt"));
         }
     }},
    {"UnterminatedDevicePathHardware",
     {Road::Map, Kind::Hardware},
     [](World& w) {
         // A claimed length of 0 must not make the path empty: the bytes in the buffer decide, not
         // the length.
         for (auto& r : w.records)
             r->getMappedSnapDeviceHook = Unterminated('d', 0);
     },
     [](World&, int result) {
         EXPECT_EQ(result, 0);
         ASSERT_EQ(Props().size(), 2u);
         for (const std::string& p : Props())
             EXPECT_THAT(p, HasSubstr(" -path " + Run('d', 1024) + " -sp KsPM"));
     }},
    {"UnterminatedClientInitiator",
     {Road::Map, Kind::DevSnap},
     [](World& w) {
         w[0].getClientInitiatorIQNHook = [](char* buf, int* len) {
             // This hook takes an int length and fills just *len bytes, with no extra one for a
             // terminator.
             std::memset(buf, 'c', static_cast<size_t>(*len));
             *len = 5000;
             return 0;
         };
     },
     [](World&, int result) {
         EXPECT_EQ(result, 0);
         for (const fakes::ServiceCall& c : fakes::Service().callsOf("MapHost"))
             EXPECT_EQ(c.initiatorIqn, Run('c', 1024));
     }},
    {"UnterminatedTargetIQNMetadata",
     {Road::Discover, Kind::Hardware},
     [](World& w) {
         for (auto& r : w.records) {
             // The lambda keeps its own copy, so the honest answers stay as they were here even if
             // the run changes the record's metadata.
             auto honest = r->metadata;
             r->getMetadataHook = [honest](int key, char* buf, short* len) {
                 if (key != KSSO::SM_MDT_SCSI_TARGET_IQN) {
                     std::strcpy(buf, honest.at(key).c_str());
                     return 0;
                 }
                 // The key is passed both as the one to lie about and as the one asked for, so the
                 // inner comparison matches.
                 return UnterminatedMetadata(key, 'm', -7)(key, buf, len);
             };
         }
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         EXPECT_EQ(w.statuses(), (std::vector<int>{12, 12}));
         // 4095 offered bytes plus the terminator's place make 4096 characters; the claimed -7
         // plays no part.
         EXPECT_EQ(InitiatorArgs("LoginTarget", true),
                   (std::vector<std::string>{Run('m', 4096), Run('m', 4096)}));
     }},
    {"MetadataTooSmallOnceThenLargestValue",
     {Road::Discover, Kind::Hardware},
     [](World& w) {
         w[0].getMetadataHook = [](int key, char* buf, short* len) {
             if (key != KSSO::SM_MDT_SCSI_TARGET_IQN) {
                 std::strcpy(buf, "5|S0|q");
                 return 0;
             }
             // The first offer is smaller, so it is refused with a request for SHRT_MAX; the
             // repeated read offers exactly that and gets the value.
             if (*len != SHRT_MAX) {
                 *len = SHRT_MAX;
                 return KSSO::SM_MDT_BUFFER_TOO_SMALL;
             }
             // 32766 characters and the terminator at index 32766 fill 32767 bytes, the largest
             // size a short can ask for.
             std::memset(buf, 't', SHRT_MAX - 1);
             buf[SHRT_MAX - 1] = '\0';
             return 0;
         };
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         EXPECT_EQ(w[0].metadataReads.size(), 3u);  // 115 twice, 114 once
         EXPECT_EQ(InitiatorArgs("LoginTarget", true).at(0), Run('t', SHRT_MAX - 1));
     }},
    TooSmallForever(SHRT_MAX),
    TooSmallForever(1),
    TooSmallForever(0),
    TooSmallForever(-1),
    {"LunNumberBeyondInt",
     {Road::UnmapTarget, Kind::DevSnap},
     [](World& w) {
         for (auto& r : w.records) {
             auto honest = r->metadata;
             r->getMetadataHook = [honest](int key, char* buf, short* len) {
                 // The value is one long run of 7s with no separator. Trusting the claimed length
                 // of 1 would give LUN 7; reading the whole buffer overflows an int, and the
                 // number is expected to stop at INT_MAX.
                 if (key == KSSO::SM_MDT_SCSI_LUN_PROP)
                     return UnterminatedMetadata(key, '7', 1)(key, buf, len);
                 std::strcpy(buf, honest.at(key).c_str());
                 return 0;
             };
         }
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         EXPECT_EQ(w.statuses(), (std::vector<int>{14, 14}));
         for (const fakes::ServiceCall& c : fakes::Service().callsOf("UnmapHost"))
             EXPECT_EQ(c.lunNum, INT_MAX);
     }},
    {"UnterminatedPhysicalDevice",
     {Road::Discover, Kind::PseudoBlock},
     [](World&) {
         // Set on the shared fake initiator, not on the World. Adding one to the claimed SIZE_MAX
         // would wrap to 0, so the length must not enter any arithmetic unchecked.
         fakes::Initiator().getPhysicalDeviceHook = [](const std::string&, char* buf, size_t* len) {
             std::memset(buf, 'p', *len);
             *len = SIZE_MAX;
             return true;
         };
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         // Compares the whole list, so each record must get exactly one write, cut at 1024
         // characters.
         for (auto& r : w.records)
             EXPECT_EQ(r->mappedDeviceWrites, std::vector<std::string>{Run('p', 1024)});
     }},
    {"UnterminatedLocalInitiator",
     {Road::Discover, Kind::Hardware},
     [](World& w) {
         w.os.getLocalInitiatorIQNHook = [](char* buf, short* len) {
             std::memset(buf, 'l', static_cast<size_t>(*len) + 1);
             *len = SHRT_MIN;
             return true;
         };
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         // Stops the check here if there was no refresh, since the next line indexes the first
         // one.
         ASSERT_EQ(w.os.refreshes.size(), 1u);
         EXPECT_EQ(w.os.refreshes[0].initiators, std::vector<std::string>{Run('l', 1024)});
     }},
    {"UnterminatedMappedDeviceOnRelease",
     {Road::Release, Kind::Hardware},
     [](World& w) {
         for (auto& r : w.records)
             r->getMappedSnapDeviceHook = Unterminated('d', SHRT_MAX);
     },
     [](World& w, int result) {
         EXPECT_EQ(result, 0);
         ASSERT_EQ(w.os.refreshes.size(), 1u);
         // Both records report the same path and both entries are expected, so equal devices are
         // not merged.
         EXPECT_EQ(w.os.refreshes[0].devices,
                   (std::vector<std::string>{Run('d', 1024), Run('d', 1024)}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Lies, HostLengthsTest, testing::ValuesIn(kLies),
                         [](const testing::TestParamInfo<Lie>& info) { return info.param.name; });

}  // namespace
