// The in-house debug logger; the plug-in only exports one object of it.
#pragma once

#include <memory>

class KSDebugLogger {
public:
    // logFile null: no log-file instance.
    explicit KSDebugLogger(const char* logFile = nullptr);
    ~KSDebugLogger();
    KSDebugLogger(const KSDebugLogger&) = delete;
    KSDebugLogger& operator=(const KSDebugLogger&) = delete;

    bool hasLogFile() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
