// check's look at where the platform log goes: a syslog socket nobody reads
// and a log file that cannot be written are named with their fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Checks.h"
#include "TempDir.h"

using namespace ksso::harness;
using testing::HasSubstr;

namespace {

// A datagram socket bound at `path`, as a system logger's.
int BindLogSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most its size minus one is copied, so the path stays
    // null-terminated. A longer path would be cut and name another file.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and fails when the path already exists, so each path can be
    // bound once per directory.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(PlatformLogCheck, SaysWhetherTheLogReachesAnything) {
    e2e::TempDir dir;
    const std::string listening = dir / "log", stale = dir / "stale", plain = dir / "plain";
    const int logger = BindLogSocket(listening);
    ::close(BindLogSocket(stale));  // the socket file stays, nobody reads it
    {
        std::FILE* f = std::fopen(plain.c_str(), "w");
        std::fclose(f);
    }
    // Only the directory is made: the case for logs/ksso.log has to be Ok although that file does
    // not exist yet.
    ASSERT_EQ(::mkdir((dir / "logs").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(plain.c_str(), (dir / "link.log").c_str()), 0);

    struct Case {
        // An empty file means the log is meant for syslog; otherwise the socket matters only as
        // the fallback.
        std::string file, socket;
        Verdict verdict;
        std::string words;
    };
    // The last two cases differ in the fallback: an unusable file is a Warning while a logger
    // listens on the socket, and a Problem when the socket is missing as well.
    for (const Case& c : {
             Case{"", listening, Verdict::Ok, "the platform log goes to syslog (facility daemon)"},
             Case{"", dir / "none", Verdict::Problem,
                  "the platform log goes to syslog, but " + (dir / "none") +
                      " does not exist: syslog drops every line without a word"},
             Case{"", stale, Verdict::Problem, "nothing listens on " + stale},
             Case{"", plain, Verdict::Problem, plain + " is not a socket"},
             Case{dir / "logs/ksso.log", dir / "none", Verdict::Ok,
                  "the platform log goes to '" + (dir / "logs/ksso.log") + "'"},
             Case{dir / "link.log", listening, Verdict::Warning,
                  "(it is a symbolic link), so the platform log goes to syslog instead"},
             Case{dir / "no-dir/ksso.log", dir / "none", Verdict::Problem,
                  "and syslog, where the log goes instead, reaches nothing"},
         }) {
        SCOPED_TRACE(c.words);
        ksso::os::LogSettings settings;
        settings.file = c.file;
        const CheckLine line = CheckPlatformLog(settings, c.socket);
        EXPECT_EQ(line.verdict, c.verdict) << line.text;
        EXPECT_THAT(line.text, HasSubstr(c.words));
    }
    // The five are log, stale, plain, logs and link.log. A check that created none or no-dir while
    // probing would make it six.
    EXPECT_EQ(dir.List().size(), 5u);  // nothing was created
    ::close(logger);
}

}  // namespace
