/*
 * Works out from the mount table whether /proc hides one user's processes from others. It splits
 * each line into fields, keeps the hidepid value of the last proc mount on /proc, and compares it
 * with the values that hide. A table that cannot be read, or has no such mount, returns early with
 * only why filled in.
 */
#include "initiator/ProcVisibility.h"

#include <sstream>
#include <vector>

#include "initiator/SysfsFile.h"

namespace ksso {
namespace initiator {
namespace {

// ReadSysfsFile refuses a file that reaches its cap, so a table of 4 MiB or more counts as
// unreadable.
constexpr size_t kReadCap = 4 * 1024 * 1024;

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (in >> f)
        fields.push_back(f);
    return fields;
}

// The hidepid value among comma-separated options, or empty.
std::string HidePid(const std::string& options) {
    std::istringstream in(options);
    std::string option;
    std::string value;
    while (std::getline(in, option, ','))
        if (option.compare(0, 8, "hidepid=") == 0)
            value = option.substr(8);
    return value;
}

// A value not listed here, the empty one included, counts as not hiding.
bool Hides(const std::string& hidepid) {
    return hidepid == "1" || hidepid == "2" || hidepid == "4" || hidepid == "noaccess" ||
           hidepid == "invisible" || hidepid == "ptraceable";
}

}  // namespace

ProcVisibility CheckProcVisibility(const std::string& mountInfo) {
    ProcVisibility v;
    const SysfsRead r = ReadSysfsFile(mountInfo, kReadCap);
    if (r.status != SysfsRead::Status::Ok) {
        v.why = "the mount table " + mountInfo + " cannot be read (" +
                (r.problem.empty() ? std::string("missing") : r.problem) + ")";
        return v;
    }
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
    bool found = false;
    std::string hidepid;
    std::istringstream lines(r.data);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = Fields(line);
        // The number of optional fields varies, so the "-" is searched for from index 6, the
        // earliest it can stand. With one optional field it is at 7, the type at 8 and the super
        // options at 10.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (dash + 3 >= f.size() || f[4] != "/proc" || f[dash + 1] != "proc")
            continue;
        found = true;  // a later mount on /proc covers an earlier one
        hidepid = HidePid(f[dash + 3]);
        // The per-mount options count only when the super options name no hidepid.
        if (hidepid.empty())
            hidepid = HidePid(f[5]);
    }
    if (!found) {
        v.why = "no proc file system is mounted on /proc in " + mountInfo;
        return v;
    }
    v.hidden = Hides(hidepid);
    v.why = hidepid.empty() ? "/proc is mounted without hidepid"
                            : "/proc is mounted with hidepid=" + hidepid;
    return v;
}

}  // namespace initiator
}  // namespace ksso
