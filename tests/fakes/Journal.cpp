/*
 * Holds the single ordered list of calls that the fakes share, and the lock that guards their
 * state. A fake opens a CallGuard, then records its entry; the mutex is recursive because Record
 * locks again inside that guard.
 */
#include "Journal.h"

#if defined(__SANITIZE_THREAD__)
#define KSSO_FAKES_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KSSO_FAKES_TSAN 1
#endif
#endif

#ifdef KSSO_FAKES_TSAN
// ThreadSanitizer's dynamic annotations (its runtime defines them).
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
}
#endif

namespace fakes {

std::vector<std::string>& Journal() {
    static std::vector<std::string> journal;
    return journal;
}

void Record(const std::string& entry) {
    CallGuard guard;
    Journal().push_back(entry);
}

std::recursive_mutex& CallMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

CallGuard::CallGuard() {
#ifdef KSSO_FAKES_TSAN
    // Ignoring starts before the lock and ends after the unlock, so ThreadSanitizer does not take
    // the fakes' mutex for ordering between threads, which could hide races in the code under
    // test.
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    CallMutex().lock();
}

CallGuard::~CallGuard() {
    CallMutex().unlock();
#ifdef KSSO_FAKES_TSAN
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
}

}  // namespace fakes
