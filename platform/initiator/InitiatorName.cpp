/*
 * Scans the file's text line by line for the first InitiatorName= entry that has a value, and
 * gives a reason in why when there is none.
 */
#include "initiator/InitiatorName.h"

#include <sstream>

#include "initiator/Log.h"
#include "initiator/SysfsFile.h"

namespace ksso {
namespace initiator {
namespace {

constexpr size_t kReadCap = 64 * 1024;
// The 14 used in ReadInitiatorName is the length of this text; change both together.
constexpr const char* kKey = "InitiatorName=";
constexpr const char* kBlanks = " \t\r";

}  // namespace

std::optional<std::string> ReadInitiatorName(const std::string& file, std::string& why) {
    const SysfsRead r = ReadSysfsFile(file, kReadCap);
    if (r.status == SysfsRead::Status::Missing) {
        why = file + " does not exist";
        return std::nullopt;
    }
    if (r.status != SysfsRead::Status::Ok) {
        why = r.problem;
        return std::nullopt;
    }
    std::istringstream lines(r.data);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(kBlanks);
        // The key must be the first thing after leading blanks, so a line starting with # is
        // skipped.
        if (start == std::string::npos || line.compare(start, 14, kKey) != 0)
            continue;
        std::string name = line.substr(start + 14);
        // For an all-blank value npos + 1 is 0, so everything is erased and the search goes on.
        name.erase(name.find_last_not_of(kBlanks) + 1);
        if (!name.empty())
            return name;
    }
    why = file + " has no InitiatorName= line";
    return std::nullopt;
}

}  // namespace initiator
}  // namespace ksso
