/*
 * Turns the raw bytes of two SCSI VPD pages into text. T10VendorIds walks a list of designators
 * and keeps what it read before a cut, while UnitSerial takes a single value and gives nothing
 * when the data is shorter than stated. Both check the size and page code before using the length.
 */
#include "initiator/DeviceIdentification.h"

#include <algorithm>
#include <cstddef>

namespace ksso {
namespace initiator {
namespace {

constexpr unsigned char kDeviceIdentificationPage = 0x83;
constexpr unsigned char kUnitSerialPage = 0x80;
constexpr size_t kHeader = 4;
constexpr unsigned kCodeSetAscii = 2;
constexpr unsigned kTypeT10Vendor = 1;
constexpr unsigned kAssociationLogicalUnit = 0;

// The cast keeps bytes from 0x80 up from turning negative where char is signed. The caller must
// make sure that at lies inside data.
unsigned Byte(const std::string& data, size_t at) {
    return static_cast<unsigned char>(data[at]);
}

}  // namespace

std::optional<std::vector<std::string>> T10VendorIds(const std::string& page) {
    if (page.size() < kHeader || Byte(page, 1) != kDeviceIdentificationPage)
        return std::nullopt;
    const size_t pageLength = (Byte(page, 2) << 8) | Byte(page, 3);
    const size_t end = std::min(page.size(), kHeader + pageLength);
    std::vector<std::string> ids;
    // The condition leaves room for a whole designator header, so the reads at at + 1 and at + 3
    // stay within the data.
    for (size_t at = kHeader; at + kHeader <= end;) {
        const size_t length = Byte(page, at + 3);
        if (at + kHeader + length > end)
            break;
        const unsigned codeSet = Byte(page, at) & 0x0f;
        const unsigned type = Byte(page, at + 1) & 0x0f;
        const unsigned association = (Byte(page, at + 1) >> 4) & 0x03;
        if (codeSet == kCodeSetAscii && type == kTypeT10Vendor &&
            association == kAssociationLogicalUnit) {
            std::string id = page.substr(at + kHeader, length);
            // Without a NUL, find gives npos, the largest size_t, so min keeps the whole string.
            id.resize(std::min(id.size(), id.find('\0')));
            while (!id.empty() && id.back() == ' ')
                id.pop_back();
            ids.push_back(id);
        }
        at += kHeader + length;
    }
    return ids;
}

std::optional<std::string> UnitSerial(const std::string& page) {
    if (page.size() < kHeader || Byte(page, 1) != kUnitSerialPage)
        return std::nullopt;
    const size_t length = (Byte(page, 2) << 8) | Byte(page, 3);
    if (kHeader + length > page.size())
        return std::nullopt;
    std::string serial = page.substr(kHeader, length);
    serial.resize(std::min(serial.size(), serial.find('\0')));
    const size_t first = serial.find_first_not_of(' ');
    // A serial of blanks alone is an empty string, not nullopt, because the page itself was valid.
    if (first == std::string::npos)
        return std::string();
    return serial.substr(first, serial.find_last_not_of(' ') - first + 1);
}

}  // namespace initiator
}  // namespace ksso
