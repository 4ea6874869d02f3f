#include "scsitarget/core/Programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

bool Executable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ProgramProblem(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (Executable(program))
            return std::string();
        return Shown(program) + " is not an executable file";
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        if (Executable((dir.empty() ? "." : dir) + "/" + program))
            return std::string();
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return Shown(program) + " is not found on PATH";
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace scsitarget
}  // namespace ksso
