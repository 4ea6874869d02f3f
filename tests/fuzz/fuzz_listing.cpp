// The service's LUN listing lines: SplitLunListingLine on each, then the
// two walks of a fuzzed listing: the hardware map looking for the client's
// LUN, and the remap looking for a LUN's holder.
#include <memory>

#include "FakeWorld.h"
#include "FuzzInput.h"
#include "KSSnapSCSIServerHWSnapMapper.h"
#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

constexpr int kMountHostId = 21;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Joining the fields again gives the line, less the final '#' the split drops.
void CheckSplit(const std::string& line) {
    const std::vector<std::string> fields = SplitLunListingLine(line);
    FUZZ_REQUIRE(!fields.empty());
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        FUZZ_REQUIRE(fields[i].find('#') == std::string::npos);
        joined += (i == 0 ? "" : "#") + fields[i];
    }
    FUZZ_REQUIRE(joined == line || joined + "#" == line);
}

// The first line that is not in the three-field form, or lines.size().
size_t FirstInvalid(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (SplitLunListingLine(lines[i]).size() != 3)
            return i;
    }
    return lines.size();
}

struct Connected {
    explicit Connected(KSSO::SnapInfo* first) {
        hw = std::make_shared<KSSnapSCSIServerHWSnapMapper>("storage-a", "host-h", 7, first);
        native =
            std::make_shared<KSSnapSCSIServerNativeSnapMapper>("storage-a", "host-h", 7, first);
        hw->Initialize();
        native->Initialize();
        fakes::Service().calls.clear();
    }
    std::shared_ptr<KSSnapSCSIServerHWSnapMapper> hw;
    std::shared_ptr<KSSnapSCSIServerNativeSnapMapper> native;
};

void HardwareMap(const std::vector<std::string>& lines, const std::string& clientIQN) {
    fakes::FakeSnapInfo snap;
    snap.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
    Connected m(&snap);
    fakes::Service().listings.push_back(lines);
    KSSO::SnapInfo* snaps[] = {&snap};
    const int result = m.hw->mapLUNs(snaps, 1);

    size_t found = lines.size();
    const size_t invalid = FirstInvalid(lines);
    for (size_t i = 0; i < invalid; ++i) {
        if (SplitLunListingLine(lines[i])[1] == clientIQN) {
            found = i;
            break;
        }
    }
    const auto& md = snap.metadata;
    auto lunProps = md.find(KSSO::SM_MDT_SCSI_LUN_PROP);
    if (found < lines.size()) {
        // Reused as listed: no new target or LUN.
        FUZZ_REQUIRE(result == 0 && lunProps != md.end());
        // The host takes the value as a C string: it ends at a NUL in the listing.
        const std::string written = SplitLunListingLine(lines[found])[2] + "||";
        FUZZ_REQUIRE(lunProps->second == written.substr(0, written.find('\0')));
        FUZZ_REQUIRE(fakes::Service().callsOf("CreateLun").empty());
    } else if (invalid < lines.size()) {
        FUZZ_REQUIRE(result == -1 && lunProps == md.end());
    } else {
        // A target without the client's LUN gets one; only an empty listing adds the target.
        FUZZ_REQUIRE(result == 0 && fakes::Service().callsOf("CreateLun").size() == 1);
        FUZZ_REQUIRE(fakes::Service().callsOf("AddTarget").size() == (lines.empty() ? 1u : 0u));
    }
}

void FindHolder(const std::vector<std::string>& lines, std::string lunText) {
    fakes::FakeSnapInfo snap;
    Connected m(&snap);
    fakes::Service().listings.push_back(lines);
    std::string target = "iqn.t";
    std::string source = "stale";
    const bool found = m.native->findMappedIQN(lunText, target, source);

    const size_t invalid = FirstInvalid(lines);
    std::string expected;
    bool expectFound = false;
    for (size_t i = 0; i < invalid && !expectFound; ++i) {
        const std::vector<std::string> f = SplitLunListingLine(lines[i]);
        if (f[2] == lunText) {
            expected = f[1];
            expectFound = true;
        }
    }
    FUZZ_REQUIRE(found == expectFound && source == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakes::ResetAll();
    fuzz::FuzzInput in(data, size);
    const std::string clientIQN = in.text(64);
    const std::string lunText = in.text(16);
    const std::vector<std::string> lines = Lines(in.rest());

    if (clientIQN.empty())
        return 0;  // a map without a client IQN stops before any listing
    fakes::Config().clients[kMountHostId].devsnapIQN = clientIQN;

    for (const std::string& l : lines)
        CheckSplit(l);
    HardwareMap(lines, clientIQN);
    FindHolder(lines, lunText);
    return 0;
}
