// Stands in for syslog(3) behind the platform log's seam while it lives and
// keeps every message sent, so that no test depends on a syslog daemon; and
// a pattern match for log lines.
#pragma once

#include <fnmatch.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/Syslog.h"

namespace logtest {

// The whole line against a shell pattern ('*', '?', "[0-9]"); a backslash
// is an ordinary character, as in the escaped text of a log line.
inline bool Matches(const std::string& line, const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), line.c_str(), FNM_NOESCAPE) == 0;
}

// A line of `text` that matches.
inline bool AnyLineMatches(const std::string& text, const std::string& pattern) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (Matches(text.substr(start, end - start), pattern))
            return true;
        start = end + 1;
    }
    return false;
}

class SyslogCapture {
public:
    struct Message {
        int priority;
        std::string text;
    };

    SyslogCapture() {
        std::lock_guard<std::mutex> hold(mutex_);
        stored_.clear();
        previous_ = ksso::os::ReplaceSyslogCall(&Record);
    }
    ~SyslogCapture() { ksso::os::ReplaceSyslogCall(previous_); }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return stored_;
    }
    // Every message's text, one per line.
    std::string all() const {
        std::string text;
        for (const Message& m : messages())
            text += m.text + "\n";
        return text;
    }

private:
    static void Record(int priority, const char* text) {
        std::lock_guard<std::mutex> hold(mutex_);
        stored_.push_back({priority, text});
    }

    static inline std::mutex mutex_;
    static inline std::vector<Message> stored_;
    ksso::os::SyslogCall previous_ = nullptr;
};

}  // namespace logtest
