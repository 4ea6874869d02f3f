// ksso-host check on a storage host with a real tgtd: a good configuration
// passes, and each thing that breaks is named with its fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "E2eWorld.h"
#include "HostTool.h"

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace e2e {
namespace {

// iscsid's control socket as the check sees it: an abstract unix socket of
// this test's own name, listening until closed.
class IscsidStandIn {
public:
    // Abstract socket names are shared across a network namespace, so the process id keeps test
    // programs that run at the same time from taking each other's name.
    IscsidStandIn() : name_("ksso-test-iscsid-" + std::to_string(::getpid())) { Open(); }
    ~IscsidStandIn() { Close(); }
    // Can be called again after Close: an abstract name is released with its last descriptor and
    // leaves no file behind, so the second bind finds it free.
    void Open() {
        // Close-on-exec keeps the programs a test starts from inheriting the socket, which would
        // hold it open after Close.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero from the initialiser, which marks the address as
        // abstract; the name itself begins at index 1.
        std::copy(name_.begin(), name_.end(), a.sun_path + 1);
        // In an abstract address every byte within the length belongs to the name, so the length
        // must end with the last character. On Linux a name of 2 characters gives 2 + 1 + 2 = 5;
        // passing the size of the whole structure would bind a different name, padded with zeros.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), length), 0);
        // Never accepted: the queue holds every check run of a test.
        EXPECT_EQ(::listen(fd_, SOMAXCONN), 0);
    }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the socket as closed, so the destructor does nothing after a test has called Close
        // itself.
        fd_ = -1;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
};

// Extends the world with what the check also looks at: a tgt configuration directory that includes
// the exports, a log file and a listening iscsid socket. The untouched world passes without a
// problem, and each test breaks it from there.
class Check : public E2eWorld {
protected:
    void SetUp() override {
        E2eWorld::SetUp();
        ASSERT_EQ(::mkdir(confDir.c_str(), 0755), 0);
        WriteText(confDir + "/ksso.conf", "include " + (dir / "state") + "/tgt/conf/*.conf\n");
        // Not every test machine has a system logger: a file is the log here.
        registry = ReadText(dir / "config/registry.ini") +
                   "[Log]\nsLogFile = " + (dir / "ksso.log") + "\n";
        // The member keeps this good text for the whole test: cases derive broken versions from it
        // and write it back to mend the file.
        WriteText(dir / "config/registry.ini", registry);
    }

    // The registry with `key`'s line set to `value`.
    std::string RegistryWith(const std::string& key, const std::string& value) const {
        // The searched text is one newline, the key and two more characters, hence key.size() + 3
        // to land just after the equals sign. Everything up to the line's end is then replaced;
        // for the empty sTgtdCommand that is nothing, so the value is inserted. The leading
        // newline keeps a key from matching inside a longer one. The key must be present in the
        // registry and not on its first line.
        std::string text = registry;
        const size_t at = text.find("\n" + key + " =") + key.size() + 3;
        text.replace(at, text.find('\n', at) - at, " " + value);
        return text;
    }

    // Puts the fixed arguments ahead of the caller's, so a side option such as "--storage-host"
    // comes last. With no options both sides are checked and both count.
    ksso::os::RunResult Run(std::vector<std::string> options = {}) {
        options.insert(options.begin(),
                       {"check", "--tgt-conf-dir", confDir, "--iscsid-socket", iscsid.name()});
        return RunHostTool(dir / "config", options);
    }

    // Starts from the good registry text and not from the file, so a second call replaces the
    // first one's path and also undoes other edits.
    void SetIscsiadm(const std::string& path) {
        WriteText(dir / "config/registry.ini", RegistryWith("sIscsiadm", path));
    }

    // The base class, and with it the temporary directory, is constructed before this member, so
    // the path can be formed here; SetUp creates the directory itself.
    const std::string confDir = dir / "tgt-conf.d";
    std::string registry;
    IscsidStandIn iscsid;
};

TEST_F(Check, PassesOnAGoodConfiguration) {
    auto r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Goes through the output line by line. Apart from the summary, every line has to begin with
    // "ok: ", so a stray warning fails the test as well as a problem.
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = r.out.substr(at, end - at);
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("check: ", 0) != 0) {
            EXPECT_THAT(line, StartsWith("ok: "));
        }
    }
    EXPECT_THAT(r.out, HasSubstr("ok: " + (dir / "config/registry.ini") +
                                 " is read and matches its schema\n"));
    // Clients 3, 7 and 8 count; the subclient section in the same file does not.
    EXPECT_THAT(r.out, HasSubstr("ok: 3 client record(s), each with a hostname\n"));
    // Nothing has been mapped yet, so the fresh tgtd has no targets.
    EXPECT_THAT(r.out, HasSubstr("ok: tgtd answers on control port " +
                                 std::to_string(tgtd.controlPort()) + " (0 target(s))\n"));
    EXPECT_THAT(r.out, HasSubstr("ok: " + confDir + "/ksso.conf includes "));
    EXPECT_THAT(r.out, HasSubstr("runs (iscsiadm version 2.1.8 (stand-in))\n"));
    EXPECT_THAT(r.out, HasSubstr("ok: iscsid answers on @" + iscsid.name() + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\ncheck: 0 problem(s), 0 warning(s)\n"));
    EXPECT_EQ(r.err, "");
}

// All cases share one world and run in order. Each breaks one thing, runs the check and mends it
// again, so a case that mends badly makes the ones after it report more than one problem. The case
// that stops tgtd has an empty mend and therefore has to stay last.
TEST_F(Check, NamesEachProblemAndExitsOne) {
    const std::string state = dir / "state";
    const std::string clients = ReadText(dir / "config/clients.ini");
    const std::string registryFile = dir / "config/registry.ini";
    const std::string portLine = "iscsi_port = " + std::to_string(tgtd.port()) + "\n";
    // Takes the port after tgtd's, or the one before when tgtd has 65535, because 65536 is no
    // valid port.
    const int otherPort = tgtd.port() == 65535 ? 65534 : tgtd.port() + 1;
    std::string wrongPort = clients;
    wrongPort.replace(wrongPort.find(portLine), portLine.size(),
                      "iscsi_port = " + std::to_string(otherPort) + "\n");
    const std::string otherPortal = "127.0.0.1:" + std::to_string(otherPort);
    const std::string transport = dir / "initiator/sys/class/iscsi_transport/tcp";
    const std::string nameFile = dir / "initiator/initiatorname.iscsi";
    const std::string nameText = ReadText(nameFile);
    // Start of the message for the two cases where iscsiadm itself runs but something else it
    // depends on is missing.
    const std::string runs = "iscsiadm '" + (dir / "initiator/iscsiadm") +
                             "' runs (iscsiadm version 2.1.8 (stand-in)), but ";
    // The functions capture the test's variables by reference and run inside the loop, while those
    // variables are still alive. The expected texts are built with the table, before the first
    // case runs, so tgtd's ports and portal are read while it is still up.
    struct Case {
        const char* name;
        std::function<void()> breakIt, mendIt;
        std::string problem;
    };
    for (const Case& c : {
             Case{"broken registry.ini",
                  [&] { WriteText(dir / "config/registry.ini", registry + "no equals sign\n"); },
                  [&] { WriteText(dir / "config/registry.ini", registry); },
                  dir / "config/registry.ini line " +
                      std::to_string(std::count(registry.begin(), registry.end(), '\n') + 1) +
                      ": "},
             Case{"registry.ini a link to no file",
                  [&] {
                      ::unlink(registryFile.c_str());
                      ::symlink((dir / "gone.ini").c_str(), registryFile.c_str());
                  },
                  [&] {
                      ::unlink(registryFile.c_str());
                      // The link is removed first so that this makes registry.ini a regular file
                      // again and does not write through the link to gone.ini.
                      WriteText(registryFile, registry);
                  },
                  registryFile + " is a symbolic link to \"" + (dir / "gone.ini") +
                      "\", which does not exist; point it at the file, or remove it to leave "
                      "every setting unset: the plug-in refuses every request until it is fixed "
                      "(see ksso-registry.ini(5))\n"},
             Case{"chap.ini a link",
                  [&] { ::symlink((dir / "gone.ini").c_str(), (dir / "config/chap.ini").c_str()); },
                  [&] { ::unlink((dir / "config/chap.ini").c_str()); },
                  dir /
                      "config/chap.ini is a symbolic link, and a file that holds CHAP secrets "
                      "is read only as a regular file of its own; put the file itself there "
                      "(owned by root, chmod 600): every grant and login that reads it is refused "
                      "until it is fixed (see ksso-chap.ini(5))\n"},
             Case{"client record without a hostname",
                  [&] { WriteText(dir / "config/clients.ini", clients + "[client 9]\n"); },
                  [&] { WriteText(dir / "config/clients.ini", clients); },
                  dir / "config/clients.ini line " +
                      std::to_string(std::count(clients.begin(), clients.end(), '\n') + 1) +
                      ": [client 9] has no hostname"},
             Case{"state directory others may write", [&] { ::chmod(state.c_str(), 0777); },
                  [&] { ::chmod(state.c_str(), 0755); },
                  "the state directory '" + state + "' is writable by group or others"},
             Case{"no include of the exports",
                  [&] { WriteText(confDir + "/ksso.conf", "include /elsewhere/*.conf\n"); },
                  [&] {
                      // Has to be the same include line that SetUp wrote, or the later cases would
                      // carry this problem along.
                      WriteText(confDir + "/ksso.conf", "include " + state + "/tgt/conf/*.conf\n");
                  },
                  "no file in " + confDir + " includes " + state + "/tgt/conf/*.conf"},
             Case{"this host's record on a port tgtd does not listen on",
                  [&] { WriteText(dir / "config/clients.ini", wrongPort); },
                  [&] { WriteText(dir / "config/clients.ini", clients); },
                  dir / "config/clients.ini line 3: [client 3], this host, sends mount hosts to " +
                      otherPortal + ", but tgtd listens on " + tgtd.portal() +
                      ": every mount host's login to this host fails there; set iscsi_port = " +
                      std::to_string(tgtd.port()) + " in that record"},
             Case{"sTgtdCommand launching tgtd on another portal",
                  [&] {
                      // The setting is empty in the good registry. The value given here names a
                      // portal one port away from the running tgtd's, and that mismatch is what
                      // the check has to report.
                      WriteText(registryFile,
                                RegistryWith("sTgtdCommand",
                                             "/usr/sbin/tgtd --iscsi portal=" + otherPortal));
                  },
                  [&] { WriteText(registryFile, registry); },
                  "registry.ini [ScsiTarget] sTgtdCommand launches tgtd on " + otherPortal +
                      ", but the running tgtd listens on " + tgtd.portal()},
             Case{"no iSCSI tcp transport", [&] { std::filesystem::remove(transport); },
                  [&] { std::filesystem::create_directories(transport); },
                  runs + "the kernel has no iSCSI tcp transport (" + transport +
                      " is missing), so no login can work: load it (modprobe iscsi_tcp"},
             Case{"no initiator name", [&] { std::filesystem::remove(nameFile); },
                  [&] { WriteText(nameFile, nameText); },
                  runs + "this host's initiator name cannot be read (" + nameFile +
                      " does not exist)"},
             Case{"iscsid stopped", [&] { iscsid.Close(); }, [&] { iscsid.Open(); },
                  "iscsid does not answer on its control socket @" + iscsid.name() +
                      " (Connection refused), so every discovery, login and logout fails"},
             Case{"tgtd not answering", [&] { tgtd.Stop(); }, [] {},
                  "tgtd does not answer on control port " + std::to_string(tgtd.controlPort())},
         }) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        auto r = Run();
        // The expectations are non-fatal, so a failed case is still mended and the rest still run.
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("problem: " + c.problem));
        // Exactly one problem shows that the break did not set off a second report. The text stops
        // at the comma because the number of warnings is left open.
        EXPECT_THAT(r.out, HasSubstr("\ncheck: 1 problem(s), "));
        c.mendIt();
    }
}

// A state directory on a read-only or a full file system passes every
// ownership rule, and then every map fails when it writes. The mounts are
// made in namespaces of the check's own, so nothing outside the test sees them.
TEST_F(Check, NamesAStateDirectoryRequestsCannotWriteIn) {
    // Tries the same namespaces with a command that does nothing. Where the system does not permit
    // them, the test is skipped instead of failing for a reason unrelated to the check.
    auto probe = ksso::os::RunProcess({"unshare", "--user", "--map-root-user", "--mount", "true"});
    if (!probe.ok())
        GTEST_SKIP() << "no user and mount namespaces here: " << probe.err << probe.error;
    const std::string state = dir / "state";
    struct Case {
        const char* name;
        const char* mount;  // sh, with the state directory as $1
        std::string problem;
    };
    // Read-only: binding the directory onto itself turns it into a mount point, which can then be
    // remounted read-only on its own. Full: a 64 KiB tmpfs is filled until cat runs out of space,
    // and the closing "true" hides cat's failure so that the command chain goes on. Its mode of
    // 0755 keeps the rule about group and others writing satisfied, so lack of space is the one
    // problem.
    for (const Case& c : {
             Case{"read-only", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"",
                  "the state directory '" + state +
                      "' is on a read-only file system: every map and unmap fails (\"Read-only "
                      "file system\") when it writes its records; remount that file system "
                      "read-write"},
             Case{"full",
                  "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$1\" && "
                  "{ cat /dev/zero >\"$1/fill\" 2>/dev/null; true; }",
                  "the state directory '" + state +
                      "' is on a file system with no space left: every map and unmap fails when "
                      "it writes its records; free some,"},
         }) {
        SCOPED_TRACE(c.name);
        // The word "sh" after the script becomes $0 and the state directory $1. Once the mount has
        // worked, shift drops the directory, "$@" is the ksso-host command line, and exec runs it
        // inside the new namespaces, so its exit code is the one returned. If the mount fails, the
        // check never starts. With "--storage-host", mount-host findings are warnings, so they
        // cannot raise the problem count although no iscsid socket is named here.
        std::vector<std::string> argv = {"unshare",
                                         "--user",
                                         "--map-root-user",
                                         "--mount",
                                         "--",
                                         "sh",
                                         "-c",
                                         std::string(c.mount) + " && shift && exec \"$@\"",
                                         "sh",
                                         state,
                                         KSSO_HOST_BIN,
                                         "check",
                                         "--storage-host",
                                         "--tgt-conf-dir",
                                         confDir};
        ksso::os::RunOptions o;
        o.environment = {"KSSO_CONFIG_DIR=" + (dir / "config")};
        auto r = ksso::os::RunProcess(argv, o);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("problem: " + c.problem));
        EXPECT_THAT(r.out, HasSubstr("\ncheck: 1 problem(s), "));
    }
}

// The same fault is a problem or a warning depending on the side asked for, and warnings alone
// leave the exit code at 0. A missing iscsiadm tests this for the mount host's side, then a
// stopped tgtd for the storage host's.
TEST_F(Check, CountsTheOtherSidesProblemsAsWarnings) {
    // Nothing creates this path, so the setting names a program that does not exist.
    SetIscsiadm(dir / "no-such-iscsiadm");
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        const char* line;
    };
    for (const Case& c : {
             Case{{}, 1, "problem: registry.ini [Initiator] sIscsiadm"},
             Case{{"--mount-host"}, 1, "problem: registry.ini [Initiator] sIscsiadm"},
             Case{{"--storage-host"}, 0, "warning: registry.ini [Initiator] sIscsiadm"},
         }) {
        SCOPED_TRACE(c.options.empty() ? "both sides" : c.options[0]);
        auto r = Run(c.options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.line));
    }
    EXPECT_THAT(Run({"--storage-host"}).out, HasSubstr("(a mount-host check, not counted"));

    // Mends the first fault before tgtd is stopped; otherwise the missing iscsiadm would count as
    // a problem under "--mount-host" and the exit code would be 1.
    SetIscsiadm(dir / "initiator/iscsiadm");
    tgtd.Stop();
    auto mountOnly = Run({"--mount-host"});
    EXPECT_EQ(mountOnly.exitCode, 0) << mountOnly.out;
    EXPECT_THAT(mountOnly.out, HasSubstr("warning: tgtd does not answer"));
    // Makes sure the stopped tgtd is not reported a second time as a problem beside its warning.
    EXPECT_THAT(mountOnly.out, Not(HasSubstr("problem:")));
}

}  // namespace
}  // namespace e2e
