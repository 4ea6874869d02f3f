// Reads one attribute file under the sysfs root. The tree is the kernel's,
// but something else may sit where an attribute should be (a FIFO would
// block the open, a device node or a large file would never end), so a read
// never blocks, never follows a final symbolic link and stops at a cap.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ksso {
namespace initiator {

// Attributes are a line of text; a VPD page the kernel shows is a few hundred
// bytes at most.
constexpr size_t kSysfsReadCap = 4096;

struct SysfsRead {
    enum class Status {
        Ok,       // data holds the whole file
        Missing,  // no such file
        Refused,  // not a regular file, too large or unreadable: see problem
    };
    Status status = Status::Missing;
    std::string data;
    std::string problem;  // "PATH is a FIFO, not a regular file; not read"
};

// Reads at most cap bytes; a file that fills the cap is refused as too large.
SysfsRead ReadSysfsFile(const std::filesystem::path& file, size_t cap = kSysfsReadCap);

// The first line of an attribute, trailing blanks dropped; empty when the
// file is missing or refused (refusals also fill *problem when it is set).
std::string ReadSysfsLine(const std::filesystem::path& file, std::string* problem = nullptr);

}  // namespace initiator
}  // namespace ksso
