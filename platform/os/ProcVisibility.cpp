#include "os/ProcVisibility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "os/Fd.h"

namespace ksso {
namespace os {
namespace {

constexpr size_t kReadCap = 4 * 1024 * 1024;

// The whole file, read without blocking and without following a final link;
// a file that fills the cap, or is no regular file, is not read.
bool ReadMountTable(const std::string& path, std::string& data, std::string& problem) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        problem = errno == ENOENT ? "missing" : std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        data.append(buffer, static_cast<size_t>(n));
        // Failing here, or in a later read, leaves a partial table in data, so the caller must go
        // by the return value.
        if (data.size() >= kReadCap) {
            problem = "larger than " + std::to_string(kReadCap) + " bytes";
            return false;
        }
    }
}

// mountinfo writes a space inside a path as \040, so splitting on whitespace keeps the field
// positions.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (in >> f)
        fields.push_back(f);
    return fields;
}

// The value of `key=` among comma-separated options, or empty.
std::string Option(const std::string& options, const std::string& key) {
    std::istringstream in(options);
    std::string option;
    std::string value;
    while (std::getline(in, option, ','))
        if (option.compare(0, key.size(), key) == 0)
            value = option.substr(key.size());
    return value;
}

bool Hides(const std::string& hidepid) {
    return hidepid == "1" || hidepid == "2" || hidepid == "4" || hidepid == "noaccess" ||
           hidepid == "invisible" || hidepid == "ptraceable";
}

}  // namespace

ProcVisibility CheckProcVisibility(const std::string& mountInfo) {
    ProcVisibility v;
    std::string data;
    std::string problem;
    if (!ReadMountTable(mountInfo, data, problem)) {
        v.why = "the mount table " + mountInfo + " cannot be read (" + problem + ")";
        return v;
    }
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
    bool found = false;
    std::string hidepid, gid;
    std::istringstream lines(data);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = Fields(line);
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (dash + 3 >= f.size() || f[4] != "/proc" || f[dash + 1] != "proc")
            continue;
        found = true;  // a later mount on /proc covers an earlier one
        hidepid = Option(f[dash + 3], "hidepid=");
        if (hidepid.empty())
            hidepid = Option(f[5], "hidepid=");
        gid = Option(f[dash + 3], "gid=");
    }
    if (!found) {
        v.why = "no proc file system is mounted on /proc in " + mountInfo;
        return v;
    }
    // gid= exempts a group from hidepid: its members read every argv.
    v.hidden = Hides(hidepid) && gid.empty();
    v.why = hidepid.empty() ? "/proc is mounted without hidepid"
                            : "/proc is mounted with hidepid=" + hidepid;
    if (!hidepid.empty() && !gid.empty())
        v.why += " and gid=" + gid + ", whose members read every process's arguments";
    return v;
}

}  // namespace os
}  // namespace ksso
