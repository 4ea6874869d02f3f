// Reading a LUN's T10 vendor identifiers from VPD page 0x83 as the kernel
// shows it; the page comes from the target, so its lengths are not trusted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "initiator/DeviceIdentification.h"
#include "initiator_support.h"

using namespace initiator_test;
using ksso::initiator::T10VendorIds;
using Ids = std::vector<std::string>;

namespace {

// Builds the four-byte header, with the length in bytes 2 and 3, high byte first: 65535 becomes ff
// ff. The length is passed apart from the body so that a case can make the two disagree.
std::string Page(const std::string& body, size_t length) {
    return std::string{'\0', '\x83', static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xff)} +
           body;
}
std::string Page(const std::string& body) {
    return Page(body, body.size());
}

const std::string kTag = "ksso-g-0123456789abcdef";

TEST(InitiatorDeviceId, ReadsTheLogicalUnitsT10Identifiers) {
    // The arguments are code set, association, type and identifier; 2, 0, 1 is the combination
    // that counts. The identifier has 16 characters: the three trailing blanks are dropped, the
    // two inside are kept. In the cut-off case below, 27 is a four-byte designator header plus the
    // 23 characters of kTag, while only 10 of those bytes are present.
    const std::string t10 = Designator(2, 0, 1, "LIO-ORG  beef   ");
    const struct {
        const char* what;
        std::string page;
        std::optional<Ids> ids;
    } cases[] = {
        {"as tgt serves a scsi_id", TgtDeviceIdPage(kTag), Ids{kTag}},
        {"blank padding dropped", Page(t10), Ids{"LIO-ORG  beef"}},
        {"no designators", Page(""), Ids{}},
        {"other code sets, types and associations are no T10 identifier of the LUN",
         Page(Designator(1, 0, 1, kTag) + Designator(2, 1, 1, kTag) + Designator(2, 2, 1, kTag) +
              Designator(2, 0, 2, kTag) + Designator(2, 0, 8, kTag)),
         Ids{}},
        {"protocol and PIV bits are not the code set",
         Page(std::string{'\x52', '\x81', '\0', 3} + "abc"), Ids{"abc"}},
        {"an empty designator does not stop the walk",
         Page(Designator(2, 0, 1, "") + Designator(2, 0, 1, kTag)), Ids{"", kTag}},
        {"a designator running past the data ends the walk",
         Page(t10 + Designator(2, 0, 1, kTag).substr(0, 10), t10.size() + 27),
         Ids{"LIO-ORG  beef"}},
        {"a designator running past the page length ends the walk",
         Page(t10 + Designator(2, 0, 1, kTag), t10.size() + 4), Ids{"LIO-ORG  beef"}},
        {"a page length past the data stops at the data", Page(Designator(2, 0, 1, kTag), 65535),
         Ids{kTag}},
        {"bytes past the page length are not read", Page(Designator(2, 0, 1, kTag), 0), Ids{}},
        {"shorter than a header", std::string("\0\x83\0", 3), std::nullopt},
        {"another page", std::string("\0\x80\0\x04SN01", 8), std::nullopt},
    };
    // nullopt means the bytes are not a page 0x83 with a full header; an empty list means a valid
    // page without a matching designator.
    for (const auto& c : cases)
        EXPECT_EQ(T10VendorIds(c.page), c.ids) << c.what;
}

// Every cut of a page reads as what lies fully before the cut (ASan sees any
// read past the data).
TEST(InitiatorDeviceId, ACutPageGivesTheDesignatorsBeforeTheCut) {
    const std::string page = TgtDeviceIdPage(kTag) + Designator(2, 0, 1, "second");
    std::string whole = page;
    // The length must cover the added designator but not the header. Only the low byte is set,
    // which is enough while the body stays below 256 bytes.
    whole[3] = static_cast<char>(page.size() - 4);
    // Starts at 4 because anything shorter lacks a full header and gives nullopt. The length field
    // keeps its full value in every cut, so only the size of the data can stop the walk.
    for (size_t cut = 4; cut <= whole.size(); ++cut) {
        const std::optional<Ids> ids = T10VendorIds(whole.substr(0, cut));
        ASSERT_TRUE(ids) << cut;
        const size_t firstEnds = TgtDeviceIdPage(kTag).size();
        Ids want;
        if (cut >= firstEnds)
            want.push_back(kTag);
        // The second designator ends with the page, so losing even one byte drops it.
        if (cut == whole.size())
            want.push_back("second");
        EXPECT_EQ(*ids, want) << cut;
    }
}

}  // namespace
