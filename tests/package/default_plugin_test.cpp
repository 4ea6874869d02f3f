// Which plug-in ksso-host loads without --plugin, and its --version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Cli.h"
#include "DefaultPlugin.h"
#include "os/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using ksso::harness::DefaultPluginPath;
using ksso::harness::PluginPlaces;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// A private directory, removed with everything in it.
class ScratchDir {
public:
    // mkdtemp rewrites the Xs of the pattern in place. If it fails, path_ stays empty, so a test
    // must check path() before it builds on it.
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "ksso-package.XXXXXX").string();
        // The path is made canonical because the temporary folder may itself be reached through a
        // link, while the running binary sees its real directory. Without this the StartsWith
        // check on the copied host could fail on such a machine.
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = fs::canonical(pattern);
    }
    // The error_code form of remove_all keeps the destructor from throwing when something cannot
    // be deleted.
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Only the build directory varies between tests. The other three places are fixed and differ from
// one another, so the expected path alone tells which rule picked it.
PluginPlaces Places(const std::string& buildDir) {
    PluginPlaces p;
    // Relative to the directory of the executable: /tmp/r/usr/bin plus this gives
    // /tmp/r/usr/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so.
    p.besideInstalledHost = "../lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so";
    p.installed = "/usr/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so";
    p.buildHostDirectory = buildDir;
    p.buildPlugin = "/b/src/libKSSOSCSIServer.so";
    return p;
}

struct Case {
    const char* what;
    std::string executable;
    std::string expected;
};

TEST(DefaultPlugin, BuildTreeOnlyForTheBuiltHostElseBesideTheRunningOne) {
    const PluginPlaces places = Places("/b/tools/ksso-host");
    // The build's plug-in is expected only when the executable's directory equals
    // buildHostDirectory as a whole. For /opt/t/ksso-host the directory is /opt/t, its parent is
    // /opt, and the answer lies under /opt/lib. An empty executable leaves nothing to be relative
    // to, so the fixed installed path is used.
    for (const Case& c : {
             Case{"the built ksso-host", "/b/tools/ksso-host/ksso-host",
                  "/b/src/libKSSOSCSIServer.so"},
             Case{"installed", "/usr/bin/ksso-host",
                  "/usr/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so"},
             Case{"unpacked into a scratch root", "/tmp/r/usr/bin/ksso-host",
                  "/tmp/r/usr/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so"},
             // A copy of the build's binary elsewhere must not reach back into the build.
             Case{"copied out of the build", "/opt/t/ksso-host",
                  "/opt/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so"},
             Case{"in a folder named like the build's", "/x/b/tools/ksso-host/ksso-host",
                  "/x/b/tools/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so"},
             Case{"where it runs from is unknown", "",
                  "/usr/lib/x86_64-linux-gnu/ksso/libKSSOSCSIServer.so"},
         }) {
        EXPECT_EQ(DefaultPluginPath(c.executable, places), c.expected) << c.what;
    }
}

// /proc/self/exe names the real directory; the build may know it through a link.
TEST(DefaultPlugin, BuildDirectoryReachedThroughASymlinkStillMatches) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path real = scratch.path() / "real";
    fs::create_directories(real / "tools");
    fs::create_symlink(real, scratch.path() / "link");
    // The build directory is given through the link and the executable through the real folder, so
    // comparing the two strings would not match them.
    const PluginPlaces places = Places((scratch.path() / "link/tools").string());
    EXPECT_EQ(DefaultPluginPath((real / "tools/ksso-host").string(), places),
              "/b/src/libKSSOSCSIServer.so");
}

// A host that hangs is given up after 10 seconds. A failed start is recorded without leaving the
// caller, whose own checks of the exit code and output still run.
ksso::os::RunResult RunHost(const std::vector<std::string>& argv) {
    ksso::os::RunOptions o;
    o.timeout = std::chrono::milliseconds(10000);
    ksso::os::RunResult r = ksso::os::RunProcess(argv, o);
    EXPECT_TRUE(r.started) << r.error;
    return r;
}

// The path --help gives after "--plugin PATH ... (default: ".
std::string HelpDefaultPlugin(const std::string& help) {
    const std::string tag = "(default: ";
    // The inner find skips the defaults of options listed before --plugin. If "--plugin PATH" is
    // absent it yields npos, the outer find then fails too, and the result is "".
    size_t at = help.find(tag, help.find("--plugin PATH"));
    if (at == std::string::npos)
        return "";
    at += tag.size();
    return help.substr(at, help.find(')', at) - at);
}

TEST(DefaultPlugin, TheRealBinaryTellsWhichPluginItWouldLoad) {
    ksso::os::RunResult built = RunHost({KSSO_HOST_BIN, "--help"});
    EXPECT_EQ(built.exitCode, 0);
    EXPECT_EQ(HelpDefaultPlugin(built.out), KSSO_BUILD_PLUGIN);

    // The same binary in an installed layout looks beside itself.
    ScratchDir root;
    ASSERT_FALSE(root.path().empty());
    // Only the binary is copied, no plug-in, so --help has to work out the path without needing
    // the file to exist.
    fs::create_directories(root.path() / "usr/bin");
    const fs::path copy = root.path() / "usr/bin/ksso-host";
    fs::copy_file(KSSO_HOST_BIN, copy);
    ksso::os::RunResult installed = RunHost({copy.string(), "--help"});
    EXPECT_EQ(installed.exitCode, 0);
    const std::string beside = HelpDefaultPlugin(installed.out);
    EXPECT_THAT(beside, StartsWith(root.path().string() + "/usr/lib/"));
    EXPECT_THAT(beside, EndsWith("/ksso/libKSSOSCSIServer.so"));
    // The ".." of the relative place must be folded away before the path is shown.
    EXPECT_THAT(beside, Not(HasSubstr("/../")));
}

TEST(Version, PrintedByTheBinaryAndChosenWhereverItStands) {
    ksso::os::RunResult r = RunHost({KSSO_HOST_BIN, "--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ksso-host " KSSO_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");

    // In the second list --version comes after a complete map command and still decides the
    // command.
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"--version"},
             std::vector<std::string>{"map", "--snapshots", "f", "--version"},
         }) {
        ksso::harness::Options o;
        std::string error;
        ASSERT_TRUE(ksso::harness::ParseCommandLine(args, o, error)) << error;
        EXPECT_EQ(o.command, ksso::harness::Command::Version);
    }
}

}  // namespace
