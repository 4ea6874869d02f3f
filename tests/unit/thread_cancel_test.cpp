// A host thread cancelled while an export waits: the unwind that ends the
// thread must pass the export's boundary, or glibc aborts the whole host
// process. The scenario runs in a forked child, which reports how it went.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>

#include "KSSOSCSIServer.h"
#include "child_process.h"
#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using child_process::RunInChild;
using child_process::WaitReadable;
using child_process::WriteAll;

namespace {

using Export = int (*)(KSSO::SnapInfo**, short, KSSO::KSOSUtil*);

struct HostThread {
    Export entry;
    Request* request;
    FakeOSUtil* osUtil;
    std::atomic<bool> cleanupRan{false};
    std::atomic<bool> exportReturned{false};
};

void NoteCleanup(void* arg) {
    static_cast<HostThread*>(arg)->cleanupRan = true;
}

void* CallOnHostThread(void* arg) {
    HostThread* host = static_cast<HostThread*>(arg);
    pthread_cleanup_push(NoteCleanup, host);
    host->entry(host->request->data(), static_cast<short>(host->request->size()), host->osUtil);
    host->exportReturned = true;
    pthread_cleanup_pop(0);
    return nullptr;
}

// The fake sleep's wait: it tells the test it has arrived, holds the thread
// until the cancel is requested, then reaches a cancellation point. It keeps
// nothing on its stack and acts on the cancel outside a system call, because
// AddressSanitizer misreads the stack of an unwind that starts in a signal
// handler or leaves instrumented frames with locals behind.
int g_arrivedFd = -1;
int g_cancelRequestedFd = -1;
char g_byte = 'w';

void HoldUntilCancelled(unsigned int) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    while (::write(g_arrivedFd, &g_byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(g_cancelRequestedFd, &g_byte, 1) < 0 && errno == EINTR) {
    }
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    ::pthread_testcancel();
}

// A mount-host call whose initiator step keeps failing, so the plug-in waits
// 30 s after the first attempt, and the host thread is cancelled there.
int CancelWhileWaiting(Export entry, const char* failingStep, int reportFd) {
    Request req(1);
    WireHosts(req);
    GiveLun(req[0], SnapDeviceTarget(100), "1|S|" + kClientIQN);
    Initiator().failFirst(failingStep, 5);
    FakeOSUtil osUtil;

    int arrived[2], cancelRequested[2];
    if (::pipe(arrived) != 0 || ::pipe(cancelRequested) != 0)
        return 10;
    g_arrivedFd = arrived[1];
    g_cancelRequestedFd = cancelRequested[0];
    SleepHook() = HoldUntilCancelled;

    HostThread host{entry, &req, &osUtil};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, CallOnHostThread, &host) != 0)
        return 11;
    if (!WaitReadable(arrived[0], std::chrono::seconds(20))) {
        WriteAll(reportFd, "the export never reached the wait");
        return 12;
    }
    ::pthread_cancel(thread);
    WriteAll(cancelRequested[1], "c");
    void* result = nullptr;
    ::pthread_join(thread, &result);

    std::ostringstream report;
    report << "cancelled=" << (result == PTHREAD_CANCELED) << " cleanup=" << host.cleanupRan
           << " returned=" << host.exportReturned << " sleeps=" << Sleeps().size() << "x"
           << (Sleeps().empty() ? 0u : Sleeps().front())
           << " initiators=" << Initiator().instancesCreated << "/"
           << Initiator().instancesDestroyed;
    WriteAll(reportFd, report.str());
    return 0;
}

class ThreadCancelTest : public FakeWorldTest {};

TEST_F(ThreadCancelTest, ACancelledHostThreadEndsWithoutAbortingTheProcess) {
    const struct {
        const char* name;
        Export entry;
        const char* failingStep;
    } cases[] = {
        {"map: device lookup on discovery", ksso_mapSnaps, "GetPhysicalDevice"},
        {"unmap: log-off on release", ksso_unmapSnaps, "LogoffTarget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_process::Outcome child = RunInChild(
            [&c](int reportFd) { return CancelWhileWaiting(c.entry, c.failingStep, reportFd); },
            std::chrono::seconds(60));

        const bool survived = child.exited && child.exitCode == 0;
        EXPECT_TRUE(survived) << child.describe();
        if (!survived)
            continue;
        // The thread ended cancelled in the first 30 s wait, its cleanup
        // handler ran, the export never returned, and the plug-in's own
        // unwind released the initiator object it held.
        EXPECT_EQ(child.report, "cancelled=1 cleanup=1 returned=0 sleeps=1x30000 initiators=1/1");
    }
}

}  // namespace
