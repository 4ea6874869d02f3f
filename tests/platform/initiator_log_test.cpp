// iscsiadm's own message and exit code reach the platform log in the line of
// the operation that failed, and each run is logged at debug; standard error
// gets nothing from the library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KsISCSI.h"
#include "initiator/OpenIscsi.h"
#include "initiator_support.h"

using namespace initiator_test;
using ksso::initiator::OpenIscsi;
using ksso::os::LogLevel;

namespace {

// Drives the initiator with a scripted iscsiadm that fails with exit code 12 and checks what is
// told about it. One test builds OpenIscsi directly and reads its log through a sink in memory;
// the other goes through GetInstance, with a registry.ini it writes, and reads the log file back.
// Both run the program through a wrapper script, so the failure text arrives on standard error
// while the rules are still set on the fake behind it.
const std::string kIqn = "iqn.2026-12.com.example:snap-1";
// iscsiadm's cause is not always its first line.
const std::string kDaemonDown =
    "iscsiadm: Connection to Discovery Address 127.0.0.1 failed\n"
    "iscsiadm: can not connect to iSCSI daemon (111)!";
// What kDaemonDown becomes in a log line: the "iscsiadm: " prefix is gone from both lines and "; "
// joins them.
const std::string kCause =
    "Connection to Discovery Address 127.0.0.1 failed; can not connect to iSCSI daemon (111)!";

// A plain substring match, so an expected text may stop mid-sentence and leave the rest of the
// line open.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The scripted fake, with what its rules print moved to standard error for
// the runs that talk to iscsid, as iscsiadm writes its failures.
class IscsiadmWithMessages {
public:
    explicit IscsiadmWithMessages(const fs::path& dir) : fake_(dir) {
        program_ = (dir / "iscsiadm-stderr").string();
        // The case matches all arguments joined by spaces: "-m discovery ..." goes to the fake
        // with its output on standard error, while a run matching no pattern falls through to the
        // last exec and keeps standard output.
        WriteFile(program_,
                  "#!/bin/sh\ncase \"$*\" in\n"
                  "  --version|*discovery*|*--login*|*--logout*) exec '" +
                      fake_.program() + "' \"$@\" >&2 ;;\nesac\nexec '" + fake_.program() +
                      "' \"$@\"\n");
        fs::permissions(program_, fs::perms::owner_all);
    }
    // Rules are set here, but the code under test has to be given program(): the fake's own path
    // would print the messages on standard output.
    FakeIscsiadm& fake() { return fake_; }
    const std::string& program() const { return program_; }

private:
    FakeIscsiadm fake_;
    std::string program_;
};

class InitiatorLog : public ::testing::Test {
protected:
    OpenIscsi initiator() {
        ksso::initiator::Settings s = SettingsFor(iscsiadm.fake(), sysfs, &log);
        // SettingsFor filled in the fake itself; the wrapper replaces it.
        s.iscsiadm = iscsiadm.program();
        return OpenIscsi(s);
    }

    // Declared first because the fixtures below build their files under its path, and destroyed
    // last, after they are gone.
    TempDir tmp;
    IscsiadmWithMessages iscsiadm{tmp.path()};
    FakeSysfs sysfs{tmp.path() / "sys"};
    CapturedLog log;
};

TEST_F(InitiatorLog, IscsiadmsMessageAndExitCodeAreInTheFailingOperationsLine) {
    const std::string said = "iscsiadm exited with 12 (" + kCause + ")";
    const struct {
        const char* what;
        std::string glob;
        std::function<bool(const OpenIscsi&)> run;
        std::string logged;
    } cases[] = {
        {"discovery", "-m discovery *",
         [](const OpenIscsi& i) { return i.addTargetPortal("127.0.0.1"); },
         "Discovery on 127.0.0.1:3260 failed: " + said + ". Check that iscsid runs"},
        {"login", "* --login",
         [](const OpenIscsi& i) { return i.loginTarget("127.0.0.1:3260", kIqn); },
         "Login to target " + kIqn + " through portal 127.0.0.1:3260 failed: " + said +
             ". Check that iscsid runs"},
        {"logout", "* --logout",
         [](const OpenIscsi& i) { return i.logoffTarget("127.0.0.1", kIqn); },
         "Logoff of target " + kIqn +
             " on 127.0.0.1 failed: the logout of session 1 (127.0.0.1:3260, iface default, " +
             kThisHost + ", LOGGED_IN) did not succeed: " + said + ". The session stays"},
    };
    // The logout case needs a session to log off; its expected text repeats the iface, initiator
    // name and state written here.
    sysfs.session(1, kIqn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iscsiadm.fake().on(c.glob, 12, kDaemonDown + "\n");
        // Drops the lines and runs of the case before, so that exactly one line is expected each
        // time.
        log.clear();
        EXPECT_FALSE(c.run(initiator()));
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_TRUE(Has(log.lines()[0], c.logged)) << log.lines()[0];
        EXPECT_EQ(log.levels()[0], LogLevel::Error);
        // The run itself, at debug, with its arguments and what it said.
        bool reported = false;
        // Other runs may be logged too, so one match is enough. Here the message is expected raw,
        // with prefixes and line break, unlike in the error line.
        for (const std::string& run : log.runs())
            reported =
                reported || (Has(run, "ran " + iscsiadm.program() + " ") &&
                             Has(run, ": exit 12 in ") && Has(run, " ms; stderr: " + kDaemonDown));
        EXPECT_TRUE(reported) << testing::PrintToString(log.runs());
    }
}

// Through the library's own entry points: registry.ini [Log] names a file,
// and standard error stays empty.
TEST_F(InitiatorLog, TheLibrarysFailuresGoToTheConfiguredLogFileNotToStandardError) {
    // Copied, since setenv may invalidate what getenv returned; nullopt keeps "unset" apart from
    // "set but empty" for the restore at the end.
    const std::optional<std::string> savedDir =
        getenv("KSSO_CONFIG_DIR") ? std::optional<std::string>(getenv("KSSO_CONFIG_DIR"))
                                  : std::nullopt;
    setenv("KSSO_CONFIG_DIR", tmp.path().c_str(), 1);
    const std::string file = (tmp.path() / "ksso.log").string();
    const std::string missing = (tmp.path() / "no-iscsiadm").string();
    // Each call rewrites the whole registry.ini, so the second GetInstance finds the working
    // program and the same log file.
    const auto registry = [&](const std::string& program) {
        WriteFile(tmp.path() / "registry.ini", "[Initiator]\nsIscsiadm = " + program +
                                                   "\n[Log]\nsLogFile = " + file +
                                                   "\nnLogLevel = 2\n");
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    registry(missing);
    EXPECT_EQ(GetInstance(), nullptr);
    registry(iscsiadm.program());
    iscsiadm.fake().on("* --login", 12, kDaemonDown + "\n");
    std::unique_ptr<KsISCSI> instance(GetInstance());
    ASSERT_NE(instance, nullptr);
    EXPECT_FALSE(instance->LoginTarget("127.0.0.1:3260", kIqn));
    // Destroyed while the capture still runs, so output from its destructor would count as well.
    instance.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(text, " error ")) << text;
    EXPECT_TRUE(Has(text, " initiator: No initiator: " + missing +
                              " cannot be executed: No such file or directory"))
        << text;
    EXPECT_TRUE(Has(text, " initiator: Login to target " + kIqn +
                              " through portal 127.0.0.1:3260 failed: iscsiadm exited with 12 (" +
                              kCause + ")"))
        << text;
    EXPECT_FALSE(Has(text, " debug ")) << text;  // nLogLevel 2 leaves the runs out
    if (savedDir)
        setenv("KSSO_CONFIG_DIR", savedDir->c_str(), 1);
    else
        unsetenv("KSSO_CONFIG_DIR");
}

}  // namespace
