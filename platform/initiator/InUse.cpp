/*
 * Looks for the first sign that a disk or one of its partitions is in use and returns it as a
 * sentence. DiskInUse takes the disk first, then each partition, and asks in turn the mount table,
 * the holders directory in sysfs and an exclusive open of the device node. The first finding ends
 * the search, so later ones are not reported.
 */
#include "initiator/InUse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "initiator/Log.h"
#include "initiator/SysfsFile.h"

namespace fs = std::filesystem;

namespace ksso {
namespace initiator {
namespace {

constexpr size_t kMountTableCap = 4 * 1024 * 1024;

// The disk and its partitions (entries of ROOT/block/NAME with a partition file).
std::vector<std::string> DiskAndPartitions(const fs::path& block, const std::string& disk) {
    // The disk's own name goes in before the directory is read, so it is checked even when no
    // partition can be listed.
    std::vector<std::string> names{disk};
    std::error_code ec;
    for (fs::directory_iterator it(block / disk, ec), end; !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "partition", ec))
            names.push_back(it->path().filename().string());
    return names;
}

// A partition's directory lies inside its disk's: sdb gives block/sdb, while sdb1 gives
// block/sdb/sdb1.
fs::path SysfsOf(const fs::path& block, const std::string& disk, const std::string& name) {
    return name == disk ? block / disk : block / disk / name;
}

std::string Holders(const fs::path& dir) {
    std::string held;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "holders", ec), end; !ec && it != end; it.increment(ec))
        held += (held.empty() ? "" : ", ") + Printable(it->path().filename().string());
    return held;
}

// The mount point of the first mount of major:minor `dev`, or empty.
std::string MountedAt(const std::string& mountInfo, const std::string& dev) {
    const SysfsRead table = ReadSysfsFile(mountInfo, kMountTableCap);
    std::istringstream lines(table.data);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first five fields matter: "36 25 8:17 / /mnt/restore rw" gives 8:17 as majMin
        // and /mnt/restore as point.
        std::istringstream fields(line);
        std::string id, parent, majMin, root, point;
        fields >> id >> parent >> majMin >> root >> point;
        if (majMin == dev)
            return point;
    }
    return "";
}

bool RefusesExclusiveOpen(const fs::path& node) {
    // lstat does not follow a symbolic link, so only a real block device node gets as far as the
    // open.
    struct stat st;
    if (::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while it is
    // mounted or otherwise claimed. The descriptor is closed at once, as keeping it would hold the
    // claim here.
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

}  // namespace

std::string DiskInUse(const InUseRoots& roots, const std::string& disk) {
    const fs::path block = fs::path(roots.sysfsRoot) / "block";
    for (const std::string& name : DiskAndPartitions(block, disk)) {
        const std::string node = "/dev/" + name;
        const fs::path sys = SysfsOf(block, disk, name);
        const std::string dev = ReadSysfsLine(sys / "dev");
        // Without a major:minor number there is nothing to compare with the mount table, but the
        // other two checks still run.
        if (!dev.empty()) {
            if (const std::string point = MountedAt(roots.mountInfo, dev); !point.empty())
                return node + " is mounted at " + Printable(point);
        }
        if (const std::string held = Holders(sys); !held.empty())
            return node + " is held by " + held;
        if (RefusesExclusiveOpen(fs::path(roots.devRoot) / name))
            return node + " is held open exclusively (an exclusive open answers EBUSY)";
    }
    return "";
}

}  // namespace initiator
}  // namespace ksso
