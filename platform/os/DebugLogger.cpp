/*
 * Keeps a copy of the log file name and reports whether one was given; null counts as none.
 */
#include "KSDebugLogger.h"

#include <string>

struct KSDebugLogger::Impl {
    std::string logFile;
};

KSDebugLogger::KSDebugLogger(const char* logFile) : impl_(new Impl) {
    if (logFile != nullptr)
        impl_->logFile = logFile;
}
KSDebugLogger::~KSDebugLogger() = default;
bool KSDebugLogger::hasLogFile() const {
    return !impl_->logFile.empty();
}
