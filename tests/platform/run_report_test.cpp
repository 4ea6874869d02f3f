// The line the platform log gets for every program run: how it was called,
// how it ended, how long it took and the start of its error output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "os/PlatformLog.h"
#include "os/RunReport.h"
#include "scsitarget/tgt/Tgtadm.h"
#include "syslog_capture.h"

using ksso::os::RunOptions;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs the program through RunAndReport and gives back the line handed to the callback. The
// callback fills a local variable, so the line must arrive before RunAndReport returns; with no
// call the result is empty, and a second call would overwrite the first.
std::string Reported(const std::vector<std::string>& argv, int timeoutMs = 5000) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    std::string line;
    ksso::os::RunAndReport(argv, options, [&](const std::string& l) { line = l; });
    return line;
}

// Each pattern covers the whole line, so the first case also shows that a run with no error output
// gets no "; stderr:" part. The second shows the quoting: a single quote inside an argument
// becomes '\'', and an empty argument still appears, as ''. The sleep of 5 s against a limit of
// 200 ms can only end by the time limit.
TEST(RunReport, SaysHowEachRunEnded) {
    const struct {
        std::vector<std::string> argv;
        int timeoutMs;
        std::string expected;  // a pattern for the whole line
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 5000, "ran /bin/sh -c 'exit 0': exit 0 in [0-9]* ms"},
        {{"/bin/sh", "-c", "echo 'went wrong' >&2; exit 3", ""},
         5000,
         "ran /bin/sh -c 'echo '\\''went wrong'\\'' >&2; exit 3' '': exit 3 in [0-9]* ms; "
         "stderr: went wrong"},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 5000, "ran *: killed by signal 9 in [0-9]* ms"},
        {{"/bin/sleep", "5"},
         200,
         "ran /bin/sleep 5: stopped at its time limit of 200 ms (killed) in [0-9]* ms"},
        {{"/no/such/program", "-x"},
         5000,
         "ran /no/such/program -x: could not start: cannot run /no/such/program: No such file "
         "or directory"},
    };
    for (const auto& c : cases) {
        const std::string line = Reported(c.argv, c.timeoutMs);
        EXPECT_TRUE(logtest::Matches(line, c.expected)) << line;
    }
}

TEST(RunReport, KeepsTheFirstFiveLinesAndAtMost500BytesOfTheErrorOutput) {
    std::string line =
        Reported({"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7; do echo line $i >&2; done; exit 1"});
    // Seven short lines stay far below 500 bytes, so here the line limit does the cutting, and
    // "..." marks the cut.
    EXPECT_TRUE(Has(line, "stderr: line 1\nline 2\nline 3\nline 4\nline 5...")) << line;
    EXPECT_FALSE(Has(line, "line 6")) << line;

    // 2000 bytes without a line break: only the byte limit can cut this one.
    line = Reported({"/bin/sh", "-c", "head -c 2000 /dev/zero | tr '\\0' e >&2; exit 1"});
    EXPECT_TRUE(Has(line, "stderr: " + std::string(500, 'e') + "...")) << line;
    // Needed beside the check above, which 501 or more bytes before the "..." would pass as well.
    EXPECT_FALSE(Has(line, std::string(501, 'e'))) << line;

    // All of a short message, without its final line break.
    line = Reported({"/bin/sh", "-c", "printf 'one\\ntwo\\n' >&2; exit 1"});
    const std::string end = "; stderr: one\ntwo";
    // The size is compared first because the subtraction would wrap around on a shorter line and
    // make compare throw.
    EXPECT_TRUE(line.size() > end.size() &&
                line.compare(line.size() - end.size(), end.size(), end) == 0)
        << line;
}

// A tgtadm that prints tgt's refusal on standard error and exits 22, run by
// the backend with a debug log in a file.
TEST(RunReport, ATgtadmRunIsLoggedWithItsArgumentsExitDurationAndMessage) {
    char dir[] = "/tmp/ksso-run-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    const std::string tgtadm = root + "/tgtadm";
    // The temporary stream closes the script at the end of this statement; Linux refuses to
    // execute a file still open for writing.
    std::ofstream(tgtadm) << "#!/bin/sh\necho 'tgtadm: this target already exists' >&2\n"
                             "echo 'tgtadm: second line' >&2\nexit 22\n";
    ::chmod(tgtadm.c_str(), 0755);
    const std::string file = root + "/ksso.log";
    {
        auto log = std::make_shared<const ksso::os::PlatformLog>(
            ksso::os::LogSettings{ksso::os::LogLevel::Debug, file}, "tgt");
        ksso::scsitarget::Tgtadm t(tgtadm, 4321, std::chrono::seconds(5),
                                   ksso::scsitarget::Tgtadm::kListingCapBytes, log);
        // Exit 22 surfaces as an exception, and the run must be logged all the same.
        EXPECT_THROW(t.newTarget(3, "iqn.2026-12.com.example:t1"), ksso::scsitarget::TgtadmError);
    }
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The leading * takes whatever precedes the level. The line break between the two messages is
    // expected as a backslash and an n, which keeps the entry on one line of the file.
    EXPECT_TRUE(logtest::Matches(
        line, "* debug [0-9]* tgt: ran " + tgtadm +
                  " -C 4321 --lld iscsi --op new --mode target --tid 3 -T "
                  "iqn.2026-12.com.example:t1: exit 22 in [0-9]* ms; stderr: tgtadm: this target "
                  "already exists\\ntgtadm: second line"))
        << line;
    EXPECT_FALSE(std::getline(in, line)) << line;  // one run, one line
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
