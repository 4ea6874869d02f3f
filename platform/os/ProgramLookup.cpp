/*
 * Tests candidate files with stat and access, without running anything; a bare name is tried in
 * one PATH directory after another, and the first candidate that passes ends the search.
 */
#include "os/ProgramLookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ksso {
namespace os {
namespace {

// Why `file` is no executable regular file, or empty when it is one.
std::string NotExecutable(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::strerror(errno);
    // A directory usually passes X_OK too, so the file type has to be checked before the
    // permission.
    if (!S_ISREG(st.st_mode))
        return "it is no regular file";
    if (::access(file.c_str(), X_OK) != 0)
        return std::strerror(errno);
    return "";
}

}  // namespace

std::string WhyNotRunnable(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return NotExecutable(program);
    const char* path = ::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    // `<=` lets an empty last entry count as the current directory: for "/bin:" (size 5) start
    // reaches 5, dir is empty and "./program" is tried; start 6 then ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (NotExecutable((dir.empty() ? "." : dir) + "/" + program).empty())
            return "";
        start = end + 1;
    }
    return "no executable file of that name is on PATH (" + dirs + ")";
}

}  // namespace os
}  // namespace ksso
