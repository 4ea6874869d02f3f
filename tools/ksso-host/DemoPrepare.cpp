#include "DemoPrepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "AtomicFile.h"
#include "DemoNarration.h"
#include "HostOSUtil.h"

namespace ksso {
namespace harness {

namespace {

bool KernelHasIscsi() {
    struct stat st {};
    return ::stat("/sys/class/iscsi_transport/tcp", &st) == 0;
}

std::string OwnDirectory() {
    std::string path = OwnExecutable();
    return path.empty() ? "." : path.substr(0, path.rfind('/'));
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds what a guest as the mount host needs; the reason when something is
// missing, else empty.
std::string WhyNoGuest(Demo& d) {
    const char* vm = std::getenv("KSSO_DEMO_VM");
    if (vm != nullptr &&
        (std::strcmp(vm, "0") == 0 || std::strcmp(vm, "no") == 0 || std::strcmp(vm, "off") == 0))
        return std::string("KSSO_DEMO_VM=") + vm + " turned it off";
    if (FindProgram("qemu-system-x86_64").empty())
        return "qemu-system-x86_64 is not installed (bash scripts/setup installs qemu-system-x86)";
    d.bash = FindProgram("bash");
    if (d.bash.empty())
        return "bash is not installed";
    // This file is compiled by its absolute path, so it knows the source tree,
    // whose tests/vm holds the guest's scripts.
    std::string source = Parent(Parent(Parent(__FILE__)));
    d.guestScripts = source + "/tests/vm";
    if (source.empty() || source[0] != '/' || !IsFile(d.guestScripts + "/guest-image.sh") ||
        !IsFile(d.guestScripts + "/guest-run.sh") || !IsFile(d.guestScripts + "/guest-init.sh"))
        return "its scripts are not in " + d.guestScripts +
               ", the tests/vm of the source tree this ksso-host was built from";
    // The image is kept in the build folder, where the VM test keeps it too.
    std::string build = Parent(Parent(OwnDirectory()));
    if (build.empty() || !IsFile(build + "/CMakeCache.txt"))
        return "this ksso-host does not run in its build folder, where the guest image is kept";
    d.guestImage = build + "/vm/guest";
    return "";
}

}  // namespace

std::string OwnExecutable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Prepare(Demo& d, const Options& options, const std::string& defaultPlugin) {
    d.plugin = options.plugin.empty() ? defaultPlugin : options.plugin;
    d.reader = FindProgram(OwnDirectory() + "/ksso-iscsi-read");
    d.iscsiLs = FindProgram("iscsi-ls");
    if (d.reader.empty() || d.iscsiLs.empty()) {
        Say(d,
            "demo: needs ksso-iscsi-read (built beside ksso-host with libiscsi-dev) and "
            "iscsi-ls (libiscsi-bin); bash scripts/setup installs both.");
        return false;
    }
    d.iscsiadm = FindProgram(options.iscsiadm);
    d.realMountHost = KernelHasIscsi() && !d.iscsiadm.empty();
    if (d.realMountHost) {
        std::string text, why;
        // The kernel initiator logs in under this machine's own name.
        std::string name;
        if (ReadWholeFile("/etc/iscsi/initiatorname.iscsi", text, why))
            name = ParseInitiatorName(text);
        if (name.empty())
            d.realMountHost = false;
        else
            d.mountIqn = name;
    }
    if (!d.realMountHost)
        d.noGuest = WhyNoGuest(d);
    return true;
}

}  // namespace harness
}  // namespace ksso
