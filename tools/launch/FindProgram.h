// Where a program is: as given when the name holds a '/', else the first
// executable of that name in PATH, /usr/sbin or /sbin (tgt installs into
// sbin, which a plain user's PATH may lack); empty when there is none.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ksso {
namespace launch {

inline bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

inline std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : "";
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && IsExecutableFile(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

}  // namespace launch
}  // namespace ksso
