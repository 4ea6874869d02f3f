// The platform log: a file of one line per message, or syslog (through the
// seam, never a daemon), its level filter, and its settings in registry.ini.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigError.h"
#include "config/ConfigFiles.h"
#include "config/ProblemReport.h"
#include "os/PlatformLog.h"
#include "syslog_capture.h"

using ksso::os::LogLevel;
using ksso::os::LogSettings;
using ksso::os::PlatformLog;
using logtest::SyslogCapture;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A file that cannot be opened yields no lines, so a missing log shows up in the callers' line
// counts. Line ends are stripped.
std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets an empty directory of its own, since gtest makes a new fixture object per test.
// Files left by one test cannot change the line counts of another.
class PlatformLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char dir[] = "/tmp/ksso-log-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // With an error code remove_all reports failure instead of throwing, so a cleanup problem
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Only names the path. Whether the file exists beforehand is up to the test, which matters for
    // the mode and append checks.
    LogSettings fileAt(const std::string& name, LogLevel level = LogLevel::Info) const {
        return LogSettings{level, dir_ + "/" + name};
    }

    std::string dir_;
};

TEST_F(PlatformLogFile, OneLinePerMessageAppendedToAPrivateFile) {
    const LogSettings settings = fileAt("ksso.log");
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // log opens the file.
    std::ofstream(settings.file) << "kept from before\n";
    ::chmod(settings.file.c_str(), 0640);  // an existing file keeps its mode
    {
        SyslogCapture syslog;
        PlatformLog log(settings, "tgt");
        EXPECT_TRUE(log.writesToFile());
        log.error("tgtadm failed");
        // The space after \x01 is needed: a hex escape takes every hex digit that follows, and the
        // b of "byte" is one.
        log.warning("a name with\na line break, a\rreturn, a\ttab and a \x01 byte");
        EXPECT_TRUE(syslog.messages().empty()) << syslog.all();
    }
    const std::vector<std::string> lines = Lines(settings.file);
    // One old line plus two messages. A line break written unescaped would make it four, and the
    // indexing below relies on this count.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept from before");
    const std::string pid = std::to_string(::getpid());
    // A glob for a UTC time with milliseconds. Date 10, T 1, time 8, fraction 4 and Z 1 make 24
    // characters, which is why the checks below cut at 24 and start with the space after Z. The
    // split inside the last bracket vanishes when the literals are joined.
    const std::string stamp =
        "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-"
        "9]Z "
        "*";
    EXPECT_TRUE(logtest::Matches(lines[1], stamp)) << lines[1];
    EXPECT_TRUE(logtest::Matches(lines[2], stamp)) << lines[2];
    EXPECT_EQ(lines[1].substr(24), " error " + pid + " tgt: tgtadm failed");
    EXPECT_EQ(lines[2].substr(24), " warning " + pid +
                                       " tgt: a name with\\na line break, a\\rreturn, a\\ttab "
                                       "and a \\x01 byte");

    // A new file is made for its owner alone.
    const LogSettings fresh = fileAt("fresh.log");
    // The temporary log lives for this one statement, so it is gone again before the mode is
    // looked at.
    PlatformLog(fresh, "initiator").info("first");
    struct stat st;
    ASSERT_EQ(::stat(fresh.file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlatformLogFile, TheLevelKeepsItsOwnAndMoreUrgentMessages) {
    // Listed in the order of their numeric values, 0 to 3, as the expected strings below are
    // indexed by the level's number. A level inserted in the middle needs both lists changed.
    const LogLevel levels[] = {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug};
    for (LogLevel level : levels) {
        const LogSettings settings =
            fileAt("level-" + std::to_string(static_cast<int>(level)), level);
        {
            PlatformLog log(settings, "tgt");
            for (LogLevel message : levels)
                log.write(message, ksso::os::LevelName(message));
        }
        std::string written;
        // Each message is just its level's name, a single word, so the text after the last space
        // is the message. At level Warning, number 1, the four writes leave "error warning ".
        for (const std::string& line : Lines(settings.file))
            written += line.substr(line.rfind(' ') + 1) + " ";
        const std::string expected[] = {"error ", "error warning ", "error warning info ",
                                        "error warning info debug "};
        EXPECT_EQ(written, expected[static_cast<int>(level)]) << ksso::os::LevelName(level);
    }
}

TEST_F(PlatformLogFile, LinesOfManyThreadsStayWhole) {
    const LogSettings settings = fileAt("threads.log");
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    {
        PlatformLog log(settings, "tgt");
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop changes it. The log is captured
        // by reference, which holds because all threads are joined before the block destroys it.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i)
                    log.info("thread " + std::to_string(t) + " message " + std::to_string(i) +
                             std::string(300, 'x'));
            });
        for (std::thread& t : threads)
            t.join();
    }
    const std::vector<std::string> lines = Lines(settings.file);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    // The * after [0-9] matches any text, so the pattern alone would accept two messages run
    // together. The loop therefore also requires the first x to stand exactly 300 from the end: a
    // merged line would have an earlier one.
    const std::string whole = "* info " + std::to_string(::getpid()) +
                              " tgt: thread [0-7] message [0-9]*" + std::string(300, 'x');
    for (const std::string& line : lines)
        ASSERT_TRUE(logtest::Matches(line, whole) && line.back() == 'x' &&
                    line.find('x') == line.size() - 300)
            << line;
}

// Not a silent default: syslog is told at once that the file was not used.
TEST_F(PlatformLogFile, AFileThatCannotBeOpenedFallsBackToSyslogAndSaysSo) {
    std::filesystem::create_directory(dir_ + "/a-directory");
    std::ofstream(dir_ + "/target") << "";
    // The link points to an existing, empty regular file, so nothing but its being a link can be
    // the reason for refusal.
    std::filesystem::create_symlink(dir_ + "/target", dir_ + "/link");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        {dir_ + "/no-such-dir/ksso.log", "No such file or directory"},
        {dir_ + "/a-directory", "Is a directory"},
        {dir_ + "/link", "symbolic link"},
        {dir_ + "/fifo", ""},  // no reader: refused at once, never waited for
        {"relative/ksso.log", "not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The capture is installed before the log is made, so that it also catches what the log
        // sends during construction.
        SyslogCapture syslog;
        // Even a log that keeps errors only says so.
        PlatformLog log(LogSettings{LogLevel::Error, c.file}, "tgt");
        EXPECT_FALSE(log.writesToFile());
        log.error("after the fallback");
        const std::vector<SyslogCapture::Message> sent = syslog.messages();
        // The notice and the one error. The notice arrives as a warning although the log's level
        // is Error, so it bypasses the level filter.
        ASSERT_EQ(sent.size(), 2u) << syslog.all();
        EXPECT_EQ(sent[0].priority, LOG_MAKEPRI(LOG_DAEMON, LOG_WARNING));
        EXPECT_TRUE(Has(sent[0].text, "the log file " + c.file)) << sent[0].text;
        // For the fifo the reason is empty, so only the fixed ending is checked there.
        EXPECT_TRUE(Has(sent[0].text, c.why + "; messages go to syslog instead")) << sent[0].text;
        EXPECT_TRUE(Has(sent[1].text, "tgt: after the fallback")) << sent[1].text;
    }
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/target"), 0u);  // the link was not followed
}

TEST(PlatformLogSyslog, ByDefaultEachMessageGoesToSyslogAsTheDaemonFacility) {
    SyslogCapture syslog;
    {
        PlatformLog log(LogSettings(), "initiator");
        EXPECT_FALSE(log.writesToFile());
        log.error("login failed");
        log.warning("two\nlines");
        log.info("found /dev/sdb");
        log.debug("ran iscsiadm");  // below the default level
    }
    // Unlike a file line, the text carries neither time nor level; the level travels in the syslog
    // priority.
    const std::string us = "ksso[" + std::to_string(::getpid()) + "]: initiator: ";
    const std::vector<SyslogCapture::Message> sent = syslog.messages();
    ASSERT_EQ(sent.size(), 3u) << syslog.all();
    EXPECT_EQ(sent[0].priority, LOG_MAKEPRI(LOG_DAEMON, LOG_ERR));
    EXPECT_EQ(sent[0].text, us + "login failed");
    EXPECT_EQ(sent[1].priority, LOG_MAKEPRI(LOG_DAEMON, LOG_WARNING));
    EXPECT_EQ(sent[1].text, us + "two\\nlines");
    EXPECT_EQ(sent[2].priority, LOG_MAKEPRI(LOG_DAEMON, LOG_INFO));
    EXPECT_EQ(sent[2].text, us + "found /dev/sdb");
}

// registry.ini [Log], as the platform layers read it.
class LogSettingsFromRegistry : public PlatformLogFile {
protected:
    // The base runs first because it creates the directory that the variable is to name.
    void SetUp() override {
        PlatformLogFile::SetUp();
        ::setenv("KSSO_CONFIG_DIR", dir_.c_str(), 1);
    }
    // The variable belongs to the whole process. Left set, it would point later tests at a deleted
    // directory.
    void TearDown() override {
        ::unsetenv("KSSO_CONFIG_DIR");
        PlatformLogFile::TearDown();
    }
    // Replaces the whole file, so the cases of a loop do not add up.
    void registry(const std::string& text) { std::ofstream(dir_ + "/registry.ini") << text; }
};

TEST_F(LogSettingsFromRegistry, LevelAndFileWithTheirDefaults) {
    const struct {
        std::string text;
        LogLevel level;
        std::string file;
    } cases[] = {
        {"", LogLevel::Info, ""},
        {"[Log]\nnLogLevel = 0\n", LogLevel::Error, ""},
        {"[Log]\nnLogLevel = 3\nsLogFile = /var/log/ksso.log\n", LogLevel::Debug,
         "/var/log/ksso.log"},
        {"[Log]\nsLogFile =\n", LogLevel::Info, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        registry(c.text);
        // The file is loaded anew for each case. No file, no section and an empty sLogFile all
        // come out as an empty path, which means syslog.
        const LogSettings s = ksso::config::LogSettingsOf(ksso::config::LoadRegistry());
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.file, c.file);
    }
}

TEST_F(LogSettingsFromRegistry, OutOfRangeValuesAreSchemaErrors) {
    // The values sit just outside what is accepted: 4 is one above the highest level, and sLogfile
    // differs from the known key only in the case of one letter.
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"[Log]\nnLogLevel = 4\n",
         "line 2: nLogLevel in [Log] is \"4\"; it must be a whole "
         "number from 0 to 3"},
        {"[Log]\nsLogFile = ksso.log\n",
         "line 2: sLogFile in [Log] is \"ksso.log\"; it must be "
         "an absolute path"},
        {"[Log]\nsLogfile = /x\n",
         "unknown key \"sLogfile\" in [Log] (known: nLogLevel, "
         "sLogFile)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        registry(c.text);
        try {
            ksso::config::LoadRegistry();
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ksso::config::ConfigError& e) {
            EXPECT_TRUE(Has(e.what(), c.problem)) << e.what();
        }
    }
}

// The report that a file is wrong goes where the administrator looks, even
// when the file is wrong elsewhere; a file that cannot be parsed at all
// leaves syslog.
TEST_F(LogSettingsFromRegistry, ABrokenRegistryStillNamesTheLogItsReportGoesTo) {
    const std::string file = dir_ + "/ksso.log";
    registry("[Platform]\nsPhysicalMachin = typo\n[Log]\nsLogFile = " + file + "\n");
    EXPECT_EQ(ksso::config::LoadLogSettings().file, file);
    SyslogCapture syslog;
    // The broken file counts as an empty registry here instead of throwing: [Platform] is in the
    // text, yet the section is absent. The same call writes the report checked below.
    EXPECT_FALSE(ksso::config::RegistryOrEmpty().hasSection("Platform"));
    const std::vector<std::string> lines = Lines(file);
    // Two calls have read the broken file by now, yet it is reported once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], " error " + std::to_string(::getpid()) + " config: " + dir_ +
                                  "/registry.ini line 2: unknown key \"sPhysicalMachin\""))
        << lines[0];
    EXPECT_TRUE(syslog.messages().empty()) << syslog.all();

    registry("[Log\nsLogFile = " + file + "\n");
    EXPECT_EQ(ksso::config::LoadLogSettings().file, "");
    EXPECT_FALSE(ksso::config::RegistryOrEmpty().hasSection("Log"));
    // The capture spans both halves of the test. It was empty after the first, so this one message
    // belongs to the unparsable file.
    ASSERT_EQ(syslog.messages().size(), 1u);
    EXPECT_TRUE(Has(syslog.messages()[0].text, "config: " + dir_ + "/registry.ini line 1"))
        << syslog.all();
}

}  // namespace
