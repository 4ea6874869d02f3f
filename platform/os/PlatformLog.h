// The platform layers' own log, apart from the host's records, for the
// administrator: every program they run, what they change on their own
// (restores, settling what dead requests left) and why a request failed.
// To syslog, facility daemon (see Syslog.h), or to a file; registry.ini
// [Log] says which and how much (config::LogSettingsOf).
#pragma once

#include <mutex>
#include <string>

namespace ksso {
namespace os {

enum class LogLevel : int { Error = 0, Warning = 1, Info = 2, Debug = 3 };

const char* LevelName(LogLevel level);  // "error", "warning", "info", "debug"

struct LogSettings {
    LogLevel level = LogLevel::Info;  // messages above it are dropped
    std::string file;                 // an absolute path; empty: syslog
};

// Thread-safe. One per client object or per call: the settings are read
// when it is made, never per message.
class PlatformLog {
public:
    // `source` names the layer in each line ("tgt", "initiator", "config").
    // The file is opened append-only, close-on-exec, not through a symlink,
    // created 0600; when it cannot be, the log goes to syslog and says so
    // there at once, whatever the level.
    PlatformLog(const LogSettings& settings, std::string source);
    ~PlatformLog();
    PlatformLog(const PlatformLog&) = delete;
    PlatformLog& operator=(const PlatformLog&) = delete;

    bool wants(LogLevel level) const { return level <= level_; }
    bool writesToFile() const { return fd_ >= 0; }

    // One line, control bytes escaped. A line that cannot be written is
    // dropped: this never throws, and is no cancellation point.
    void write(LogLevel level, const std::string& text) const noexcept;
    void error(const std::string& text) const noexcept { write(LogLevel::Error, text); }
    void warning(const std::string& text) const noexcept { write(LogLevel::Warning, text); }
    void info(const std::string& text) const noexcept { write(LogLevel::Info, text); }
    void debug(const std::string& text) const noexcept { write(LogLevel::Debug, text); }

private:
    void send(LogLevel level, const std::string& text) const;
    void appendLine(LogLevel level, const std::string& text) const;

    LogLevel level_;
    std::string source_;
    int fd_ = -1;
    mutable std::mutex fileMutex_;
};

}  // namespace os
}  // namespace ksso
