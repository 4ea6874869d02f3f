// ksso-host check on a storage host with a real tgtd: a good configuration
// passes, and each thing that breaks is named with its fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

class Check : public E2eWorld {
protected:
    void SetUp() override {
        E2eWorld::SetUp();
        ASSERT_EQ(::mkdir(confDir.c_str(), 0755), 0);
        WriteText(confDir + "/ksso.conf", "include " + (dir / "state") + "/tgt/conf/*.conf\n");
        registry = ReadText(dir / "config/registry.ini");
    }

    ksso::os::RunResult Run(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"check", "--tgt-conf-dir", confDir});
        return RunHostTool(dir / "config", options);
    }

    void SetIscsiadm(const std::string& path) {
        std::string text = registry;
        const std::string key = "sIscsiadm = ";
        size_t at = text.find(key) + key.size();
        text.replace(at, text.find('\n', at) - at, path);
        WriteText(dir / "config/registry.ini", text);
    }

    const std::string confDir = dir / "tgt-conf.d";
    std::string registry;
};

TEST_F(Check, PassesOnAGoodConfiguration) {
    auto r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = r.out.substr(at, end - at);
        if (line.rfind("check: ", 0) != 0) {
            EXPECT_THAT(line, StartsWith("ok: "));
        }
    }
    EXPECT_THAT(r.out, HasSubstr("ok: " + (dir / "config/registry.ini") +
                                 " is read and matches its schema\n"));
    EXPECT_THAT(r.out, HasSubstr("ok: 3 client record(s), each with a hostname\n"));
    EXPECT_THAT(r.out, HasSubstr("ok: tgtd answers on control port " +
                                 std::to_string(tgtd.controlPort()) + " (0 target(s))\n"));
    EXPECT_THAT(r.out, HasSubstr("ok: " + confDir + "/ksso.conf includes "));
    EXPECT_THAT(r.out, HasSubstr("runs (iscsiadm version 2.1.8 (stand-in))\n"));
    EXPECT_THAT(r.out, HasSubstr("\ncheck: 0 problem(s), 0 warning(s)\n"));
    EXPECT_EQ(r.err, "");
}

TEST_F(Check, NamesEachProblemAndExitsOne) {
    const std::string state = dir / "state";
    const std::string clients = ReadText(dir / "config/clients.ini");
    const std::string transport = dir / "initiator/sys/class/iscsi_transport/tcp";
    const std::string nameFile = dir / "initiator/initiatorname.iscsi";
    const std::string nameText = ReadText(nameFile);
    const std::string runs = "iscsiadm '" + (dir / "initiator/iscsiadm") +
                             "' runs (iscsiadm version 2.1.8 (stand-in)), but ";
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
                      WriteText(confDir + "/ksso.conf", "include " + state + "/tgt/conf/*.conf\n");
                  },
                  "no file in " + confDir + " includes " + state + "/tgt/conf/*.conf"},
             Case{"no iSCSI tcp transport", [&] { std::filesystem::remove(transport); },
                  [&] { std::filesystem::create_directories(transport); },
                  runs + "the kernel has no iSCSI tcp transport (" + transport +
                      " is missing), so no login can work: load it (modprobe iscsi_tcp"},
             Case{"no initiator name", [&] { std::filesystem::remove(nameFile); },
                  [&] { WriteText(nameFile, nameText); },
                  runs + "this host's initiator name cannot be read (" + nameFile +
                      " does not exist)"},
             Case{"tgtd not answering", [&] { tgtd.Stop(); }, [] {},
                  "tgtd does not answer on control port " + std::to_string(tgtd.controlPort())},
         }) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        auto r = Run();
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("problem: " + c.problem));
        EXPECT_THAT(r.out, HasSubstr("\ncheck: 1 problem(s), "));
        c.mendIt();
    }
}

TEST_F(Check, CountsTheOtherSidesProblemsAsWarnings) {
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

    SetIscsiadm(dir / "initiator/iscsiadm");
    tgtd.Stop();
    auto mountOnly = Run({"--mount-host"});
    EXPECT_EQ(mountOnly.exitCode, 0) << mountOnly.out;
    EXPECT_THAT(mountOnly.out, HasSubstr("warning: tgtd does not answer"));
    EXPECT_THAT(mountOnly.out, Not(HasSubstr("problem:")));
}

}  // namespace
}  // namespace e2e
