// Reads the logical unit's T10 vendor identifiers from VPD page 0x83
// (device identification), as the kernel shows the page in a SCSI device's
// vpd_pg83: a 4-byte header with the page length in bytes 2-3 (big-endian),
// then designators of a 4-byte header and as many bytes as its byte 3 says.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ksso {
namespace initiator {

// The designators in ASCII (code set 2) of type T10 vendor identification
// (1) that name the logical unit itself (association 0), each cut at its
// first NUL with trailing blanks dropped. A designator that runs past the
// page or past the data ends the walk; what came before it is kept. Nothing
// when the data is no page 0x83 at all.
std::optional<std::vector<std::string>> T10VendorIds(const std::string& page);

// The product serial number of VPD page 0x80 (unit serial number), as the
// kernel shows it in vpd_pg80: a 4-byte header with the page length in bytes
// 2-3, then the serial, cut at its first NUL with blanks at both ends
// dropped. Nothing when the data is no page 0x80 or is shorter than its
// length says.
std::optional<std::string> UnitSerial(const std::string& page);

}  // namespace initiator
}  // namespace ksso
