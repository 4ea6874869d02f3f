// tgtd's control socket spoken directly, held against tgtadm itself: the
// bytes of every request as tgtadm sends them to a peer of the test's own,
// tgtd's answers read as tgtadm prints them, the same listings and refusals
// from real tgtds driven each way, and peers that do not answer, answer
// badly, or could have been placed by another user.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scsitarget/tgt/TgtdSocket.h"
#include "tgtd_fixture.h"

using ksso::scsitarget::TgtdResult;
using ksso::scsitarget::TgtdSocket;
using tgtfix::Has;
namespace proto = ksso::scsitarget::tgtproto;
using Clock = std::chrono::steady_clock;

namespace {

// Holds TgtdSocket against tgtadm in three ways: both send the same requests to a FakeTgtd that
// keeps their bytes, both read the same made-up answers, and both drive real tgtds through the
// same script. Where requests are compared, tgtadm runs first and the socket second, and the
// pairing relies on that order. Fake peers listen in a temporary folder, or under /var/run/tgtd
// when the default path matters. Tests that run tgtd or tgtadm skip when these aren't installed.
// Other peers stay silent, break off their answers or belong to another user, and each must end in
// its own result code.
const std::string kTarget = "iqn.2026-12.com.example:snap-one";
const std::string kInitiator = "iqn.2026-12.com.example:mount-a";
const std::string kPassword = "host-a-secret-0123";
// Time limit for sockets whose peer is expected to answer or to fail at once. The test of silent
// peers sets 300 ms of its own, because there the limit itself is measured.
constexpr auto kLimit = std::chrono::milliseconds(5000);

// Both programs must be executable: with one of them missing, a test would fail halfway instead of
// being skipped.
bool TgtInstalled() {
    return ::access(tgtfix::kTgtd, X_OK) == 0 && ::access(tgtfix::kTgtadm, X_OK) == 0;
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would end the helper and let the test run on. Used in SetUp, it keeps the test body
// from running.
#define SKIP_WITHOUT_TGT()                                     \
    do {                                                       \
        if (!TgtInstalled())                                   \
            GTEST_SKIP() << "tgtd or tgtadm is not installed"; \
    } while (0)

// Measured on the steady clock, so a change of the system time during a test doesn't shift the
// result.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// tgtadm's message without its "tgtadm: " prefix and line end.
std::string TgtadmWords(const std::string& err) {
    // Turns "tgtadm: this target is still active" with its line end into "this target is still
    // active", the form TgtdResult::words has. Text without the prefix keeps its beginning and
    // loses just the trailing line ends.
    std::string w = err;
    if (w.rfind("tgtadm: ", 0) == 0)
        w = w.substr(8);
    while (!w.empty() && w.back() == '\n')
        w.pop_back();
    return w;
}

// A folder of the test's own (root's, mode 0700), removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp fills in the name in place, hence the writable array. On failure path stays
        // empty, which TgtdSocketLive::SetUp checks before it uses the folder.
        char t[] = "/tmp/ksso-sock-XXXXXX";
        path = ::mkdtemp(t) != nullptr ? t : "";
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal through it; the other one would
        // throw, and an exception leaving a destructor ends the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Clears the path first, because bind refuses a path that exists already, and returns -1 when bind
// or listen fails. Closing the returned descriptor leaves the socket file in place; the test of a
// stale socket relies on that.
int ListenAt(const std::string& path, int backlog = 8) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and at most its size less one is copied, so the path ends in a NUL
    // whatever its length.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream may deliver a message in pieces, so this reads on until n bytes are there. The five
// seconds apply to each wait, not to the whole. A time-out, a closed connection or an error gives
// false, even if some bytes have arrived.
bool ReadFully(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// An answer as tgtd writes it: the header, then the text and its NUL.
std::string Answer(uint32_t error, const std::string& text) {
    // The length counts the 8 header bytes as well: no text gives 8, with no NUL either, and forty
    // characters give 8 + 40 + 1 = 49. Both numbers are copied in the machine's own byte order,
    // which suits two ends on one host.
    const uint32_t length = static_cast<uint32_t>(8 + (text.empty() ? 0 : text.size() + 1));
    std::string out(8, '\0');
    std::memcpy(&out[0], &error, 4);
    std::memcpy(&out[4], &length, 4);
    if (!text.empty())
        out += text + '\0';
    return out;
}

// A control socket of the test's own at `path`: it takes one connection at a
// time, reads one request and writes the set answer (or nothing, holding the
// connection open, when silent), and keeps the requests' bytes.
class FakeTgtd {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns and waits in the backlog until it is served. If listening fails, no
    // thread runs; tests ask listening() before they go on.
    explicit FakeTgtd(std::string path) : path_(std::move(path)) {
        listen_ = ListenAt(path_);
        if (::pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        if (listen_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    // The order matters. Closing the write end of the pipe makes the read end report a hang-up,
    // and wait() then returns false; the listening socket and the read end are closed after the
    // join, because until then the thread still polls them.
    ~FakeTgtd() {
        if (stop_[1] >= 0)
            ::close(stop_[1]);  // wakes the thread
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
        if (stop_[0] >= 0)
            ::close(stop_[0]);
        ::unlink(path_.c_str());
    }
    bool listening() const { return listen_ >= 0; }
    // Holds for every later request until it is called again. serve() picks the answer up once it
    // has read a request, so a test must set it before its client sends.
    void answerWith(std::string bytes, bool silent = false) {
        std::lock_guard<std::mutex> g(mutex_);
        answer_ = std::move(bytes);
        silent_ = silent;
    }
    // Hands out a copy taken under the lock, since the thread may still be appending.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    // Counted on accept, before anything is read, so a client that connects and sends nothing
    // shows up too. It is atomic because tests read it without the mutex.
    int connections() const { return connections_; }

private:
    // Waits for `fd` or the stop pipe; false when stopping.
    bool wait(int fd) {
        // Any event on the pipe means stop, a hang-up included, and it wins over a waiting
        // connection. Ten seconds without an event also give false, which ends serve(), so a test
        // mustn't leave its peer idle for longer than that.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(p, 2, 10000) > 0 && p[1].revents == 0;
    }
    // Each connection is handled to its end before the next is accepted, so requests_ keeps the
    // order in which clients were served.
    void serve() {
        while (wait(listen_)) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections_;
            char head[proto::kRequestHeaderBytes];
            // Stays empty when the header or the body doesn't arrive whole. It is recorded all the
            // same, so there is one entry for each connection and later entries keep their places.
            std::string request;
            if (ReadFully(c, head, sizeof head)) {
                uint32_t length = 0;
                std::memcpy(&length, head + 72, 4);
                // The length at offset 72 covers header and body together, so the body is what
                // exceeds the header. A request of the header alone leaves nothing more to read.
                std::string body(length > sizeof head ? length - sizeof head : 0, '\0');
                if (body.empty() || ReadFully(c, &body[0], body.size()))
                    request = std::string(head, sizeof head) + body;
            }
            std::string answer;
            bool silent = false;
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(request);
                answer = answer_;
                silent = silent_;
            }
            // A silent peer keeps reading until the client closes or the destructor stops it, so
            // the client runs into its own time limit. An empty answer without silence is another
            // case: the connection is closed at once, with nothing written.
            if (silent) {
                char ignored[64];
                while (wait(c) && ::read(c, ignored, sizeof ignored) > 0) {
                }
            } else if (!answer.empty()) {
                // The client may have gone already. MSG_NOSIGNAL turns that into an error return;
                // a SIGPIPE would end the test program.
                ssize_t ignored = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                (void)ignored;
            }
            ::close(c);
        }
    }

    std::string path_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    // Success without text, so a test that looks at requests alone needs no answerWith and both
    // clients still end with 0.
    std::string answer_ = Answer(0, "");
    bool silent_ = false;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
};

// tgtadm against the control socket `base`.PORT, as Tgtadm runs it.
ksso::os::RunResult TgtadmAt(const std::string& base, int port,
                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{tgtfix::kTgtadm, "-C", std::to_string(port), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    ksso::os::RunOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    // The variable carries the path without the port; tgtadm appends the port itself, so base
    // "/x/socket" with port 4242 leads to "/x/socket.4242". Fake peers must therefore listen at
    // base, a dot and the port.
    options.environment = {"TGT_IPC_SOCKET=" + base};
    return ksso::os::RunProcess(argv, options);
}

// A control port of the test's own under /var/run/tgtd, where tgtadm's
// default path leads: one for which neither a socket nor a lock file exists.
// Its lock is held, so a tgtd started meanwhile on that port gives up.
class BorrowedControlPort {
public:
    BorrowedControlPort() {
        ::mkdir("/var/run/tgtd", 0755);
        // Gives up after 200 tries and leaves port_ at 0, which the tests check before they use
        // the port.
        for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
            const int port = tgtfix::RandomControlPort();
            if (port <= 0)  // none found, or the system tgtd's
                continue;
            const std::string base = "/var/run/tgtd/socket." + std::to_string(port);
            // lstat looks at the name itself, so even a link that leads nowhere counts as taken.
            struct stat st {};
            if (::lstat(base.c_str(), &st) == 0)
                continue;
            // O_EXCL makes creating the lock file the claim: of two processes that pick the same
            // port, one gets the file and the other tries another port.
            lock_ = ::open((base + ".lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (lock_ < 0)
                continue;
            // Creating the file and locking it are two steps, and another process may lock it in
            // between. Then the port is given up and lock_ goes back to -1 for the next try.
            if (::lockf(lock_, F_TLOCK, 1) != 0) {
                ::close(lock_);
                lock_ = -1;
                continue;
            }
            port_ = port;
            path_ = base;
        }
    }
    // Port 0 means nothing was claimed, so no file is touched. Otherwise both files go while the
    // lock is still held, and closing the descriptor releases it last.
    ~BorrowedControlPort() {
        if (port_ == 0)
            return;
        ::unlink(path_.c_str());
        ::unlink((path_ + ".lock").c_str());
        ::close(lock_);
    }
    int port() const { return port_; }
    const std::string& path() const { return path_; }

private:
    // Set once the lock is held, so any value but 0 also means that lock_ is open and path_ is
    // filled.
    int port_ = 0;
    int lock_ = -1;
    std::string path_;
};

// ---------------------------------------------------------------------------
// Requests and answers, byte for byte against tgtadm

struct Request {
    std::vector<std::string> args;  // as Tgtadm.cpp passes them
    // The call whose request must equal, byte for byte, what tgtadm sends for args.
    std::function<TgtdResult(const TgtdSocket&)> call;
};

// Command line and call must name the same values: the "3" in the arguments and the 3 in the calls
// go together, so change both or neither. Requests with and without --force or --outgoing have
// entries of their own, because the flag has to reach the bytes too. The lambda for newLun copies
// image, as the caller passes a temporary that is gone when the calls are made. The image needn't
// exist, since the fake peer opens nothing.
std::vector<Request> EveryRequest(const std::string& image) {
    const std::string t = "3";
    return {
        {{"--op", "show", "--mode", "system"}, [](const TgtdSocket& s) { return s.showSystem(); }},
        {{"--op", "show", "--mode", "target"}, [](const TgtdSocket& s) { return s.showTargets(); }},
        {{"--op", "new", "--mode", "target", "--tid", t, "-T", kTarget},
         [](const TgtdSocket& s) { return s.newTarget(3, kTarget); }},
        {{"--op", "update", "--mode", "target", "--tid", t, "-n", "state", "-v", "offline"},
         [](const TgtdSocket& s) { return s.setOffline(3); }},
        {{"--op", "delete", "--force", "--mode", "target", "--tid", t},
         [](const TgtdSocket& s) { return s.deleteTarget(3, true); }},
        {{"--op", "delete", "--mode", "target", "--tid", t},
         [](const TgtdSocket& s) { return s.deleteTarget(3, false); }},
        {{"--op", "new", "--mode", "logicalunit", "--tid", t, "--lun", "1", "-b", image},
         [image](const TgtdSocket& s) { return s.newLun(3, 1, image); }},
        {{"--op", "update", "--mode", "logicalunit", "--tid", t, "--lun", "1", "--params",
          "scsi_sn=ksso-7,scsi_id=ksso-7"},
         [](const TgtdSocket& s) { return s.setLunSerial(3, 1, "ksso-7"); }},
        {{"--op", "update", "--mode", "logicalunit", "--tid", t, "--lun", "1", "--params",
          "scsi_id=ksso-g-0123456789abcdef"},
         [](const TgtdSocket& s) { return s.setLunId(3, 1, "ksso-g-0123456789abcdef"); }},
        {{"--op", "delete", "--mode", "logicalunit", "--tid", t, "--lun", "1"},
         [](const TgtdSocket& s) { return s.deleteLun(3, 1); }},
        {{"--op", "bind", "--mode", "target", "--tid", t, "-Q", kInitiator},
         [](const TgtdSocket& s) { return s.bind(3, kInitiator); }},
        {{"--op", "unbind", "--mode", "target", "--tid", t, "-Q", kInitiator},
         [](const TgtdSocket& s) { return s.unbind(3, kInitiator); }},
        {{"--op", "unbind", "--mode", "target", "--tid", t, "-I", "0.0.0.0/32"},
         [](const TgtdSocket& s) { return s.unbindAddress(3, "0.0.0.0/32"); }},
        {{"--op", "delete", "--mode", "conn", "--tid", t, "--sid", "7", "--cid", "2"},
         [](const TgtdSocket& s) { return s.dropConnection(3, 7, 2); }},
        {{"--op", "show", "--mode", "account"},
         [](const TgtdSocket& s) { return s.showAccounts(); }},
        {{"--op", "new", "--mode", "account", "--user", "host-a", "--password", kPassword},
         [](const TgtdSocket& s) { return s.newAccount("host-a", kPassword); }},
        {{"--op", "delete", "--mode", "account", "--user", "host-a"},
         [](const TgtdSocket& s) { return s.deleteAccount("host-a"); }},
        {{"--op", "bind", "--mode", "account", "--tid", t, "--user", "host-a"},
         [](const TgtdSocket& s) { return s.bindAccount(3, "host-a"); }},
        {{"--op", "bind", "--mode", "account", "--tid", t, "--user", "storage-a", "--outgoing"},
         [](const TgtdSocket& s) { return s.bindAccount(3, "storage-a", true); }},
        {{"--op", "unbind", "--mode", "account", "--tid", t, "--user", "host-a"},
         [](const TgtdSocket& s) { return s.unbindAccount(3, "host-a"); }},
        {{"--op", "unbind", "--mode", "account", "--tid", t, "--user", "storage-a", "--outgoing"},
         [](const TgtdSocket& s) { return s.unbindAccount(3, "storage-a", true); }},
    };
}

TEST(TgtdSocketBytes, EveryRequestIsTheOneTgtadmSends) {
    SKIP_WITHOUT_TGT();
    TempDir dir;
    const std::string base = dir.path + "/socket";
    // The number is just part of the socket's file name in this test's folder, so it can't collide
    // with a running tgtd.
    const int port = 4242;
    FakeTgtd peer(base + "." + std::to_string(port));
    ASSERT_TRUE(peer.listening());
    const TgtdSocket socket(port, kLimit, TgtdSocket::kAnswerCapBytes, base);
    const std::vector<Request> requests = EveryRequest(dir.path + "/image");
    // tgtadm goes first and the socket second, so the peer's list alternates: request 5 is found
    // at 10 as tgtadm sent it and at 11 as TgtdSocket did.
    for (const Request& r : requests) {
        ksso::os::RunResult run = TgtadmAt(base, port, r.args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        TgtdResult ours = r.call(socket);
        EXPECT_EQ(ours.code, 0) << ours.words;
    }
    const std::vector<std::string> seen = peer.requests();
    // Stops the test on any other count, because one connection too many or too few would shift
    // every later pair and report differences that aren't there.
    ASSERT_EQ(seen.size(), 2 * requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        // Two requests that both arrived incomplete would be recorded as empty strings and compare
        // equal; asking for at least a header rules that out.
        EXPECT_GE(seen[2 * i].size(), proto::kRequestHeaderBytes);
        std::string line;
        for (const std::string& arg : requests[i].args)
            line += " " + arg;
        EXPECT_EQ(seen[2 * i + 1], seen[2 * i]) << "differs from tgtadm" << line;
    }
}

TEST(TgtdSocketBytes, AnswersReadAsTgtadmPrintsThem) {
    SKIP_WITHOUT_TGT();
    TempDir dir;
    const std::string base = dir.path + "/socket";
    const int port = 4243;
    FakeTgtd peer(base + "." + std::to_string(port));
    ASSERT_TRUE(peer.listening());
    const TgtdSocket socket(port, kLimit, TgtdSocket::kAnswerCapBytes, base);

    struct Case {
        uint32_t error;
        std::string text;
    };
    // The explicit count of 12 keeps the NUL and the word after it in the string; built from the
    // literal alone, it would end at "before".
    std::vector<Case> cases = {
        {0, ""},
        {0, "System:\n    State: ready\n"},
        {0, std::string("before\0after", 12)},  // tgtadm prints up to the NUL
    };
    for (uint32_t code = 1; code <= 25; ++code)  // tgt's codes, and one past them
        cases.push_back({code, ""});
    cases.push_back({999, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE("error " + std::to_string(c.error));
        // The answer stays set for both clients, so tgtadm and the socket read the same bytes.
        peer.answerWith(Answer(c.error, c.text));
        ksso::os::RunResult run = TgtadmAt(base, port, {"--op", "show", "--mode", "system"});
        TgtdResult ours = socket.showSystem();
        EXPECT_EQ(ours.code, static_cast<int>(c.error));
        // Compared on errors as well, where neither may pass on anything as output. In the case
        // with the NUL inside, the socket must stop at "before" as tgtadm does.
        EXPECT_EQ(ours.text, run.out);
        if (c.error == 0) {
            EXPECT_EQ(run.exitCode, 0);
        } else {
            // tgtadm exits with 22 for each error code tried here, so its exit code doesn't tell
            // them apart. The message does, and it has to match word for word, even for a code tgt
            // doesn't have.
            EXPECT_EQ(run.exitCode, 22);
            EXPECT_EQ(ours.words, TgtadmWords(run.err));
        }
    }
}

// Answers tgtadm would take for a short or empty output are failures here.
TEST(TgtdSocketBytes, BrokenAndOverlongAnswersAreReportedAsSuch) {
    TempDir dir;
    const std::string base = dir.path + "/socket";
    FakeTgtd peer(base + ".7");
    ASSERT_TRUE(peer.listening());
    // Starts as a whole answer of 8 bytes; its length field is then overwritten with 4, which is
    // less than the header that carries it.
    std::string shortHeader = Answer(0, "");
    const uint32_t four = 4;
    std::memcpy(&shortHeader[4], &four, 4);
    // Forty characters and their NUL make 41 bytes of text, of which 10 are kept behind the
    // header. That is where the "after 10 of 41" expected below comes from.
    const std::string cutShort = Answer(0, std::string(40, 'x')).substr(0, 8 + 10);
    struct Case {
        const char* what;
        std::string answer;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"closed without an answer", "", TgtdSocket::kBrokenAnswer, "without answering"},
        {"header of 6 bytes", Answer(0, "").substr(0, 6), TgtdSocket::kBrokenAnswer,
         "after 6 bytes"},
        {"length below the header's", shortHeader, TgtdSocket::kBrokenAnswer, "length of 4"},
        {"text cut short", cutShort, TgtdSocket::kBrokenAnswer, "after 10 of 41"},
        {"text over the cap", Answer(0, std::string(100, 'x')), TgtdSocket::kCut,
         "more than the 64"},
    };
    // The cap of 64 lies between the two long cases: the 41 bytes announced by the cut text stay
    // under it, so that case fails for being short, while 100 characters and a NUL make 101 and go
    // over.
    const TgtdSocket socket(7, kLimit, 64, base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.answerWith(c.answer);
        const auto start = Clock::now();
        TgtdResult r = socket.showTargets();
        EXPECT_EQ(r.code, c.code) << r.words;
        EXPECT_TRUE(Has(r.words, c.says)) << r.words;
        // The words name the request in tgtadm's own notation, so a failure can be traced to its
        // command.
        EXPECT_TRUE(Has(r.words, "--op show --mode target")) << r.words;
        // What did arrive isn't handed out: a caller that ignored the code would otherwise take
        // half a listing for a whole one.
        EXPECT_TRUE(r.text.empty());
        // The limit is five seconds, so ending within one shows that a broken answer is reported
        // when it is seen and not when time runs out.
        EXPECT_LT(MsSince(start), 1000);
    }
}

// Requests tgtadm would not send, or tgtd would drop unanswered, never reach
// the socket (there is none here: reaching for it would answer "not answering").
TEST(TgtdSocketBytes, RequestsTgtadmWouldNotSendAreRefusedHere) {
    TempDir dir;
    const TgtdSocket socket(9, kLimit, TgtdSocket::kAnswerCapBytes, dir.path + "/socket");
    // The value alone is as long as the longest body, so whatever the request puts around it goes
    // over the cap.
    const std::string longName(proto::kMaxBodyBytes, 'a');
    const std::string longPassword(proto::kMaxBodyBytes, 'p');
    struct Case {
        const char* what;
        std::function<TgtdResult()> call;
    };
    // The lambdas refer to the locals above, which works because they are called in the loop below
    // and not kept. In the name with a NUL the count of 7 keeps the byte in the string.
    const Case cases[] = {
        {"tid 0", [&] { return socket.newTarget(0, kTarget); }},
        {"negative tid", [&] { return socket.deleteTarget(-1, true); }},
        {"negative LUN", [&] { return socket.newLun(1, -1, "/tmp/x"); }},
        {"negative session", [&] { return socket.dropConnection(1, -1, 0); }},
        {"NUL in a name", [&] { return socket.bind(1, std::string("iqn.a\0b", 7)); }},
        {"body over 8 KiB", [&] { return socket.newTarget(1, longName); }},
        {"control port over 32767",
         [&] { return TgtdSocket(40000, kLimit, 1024, dir.path + "/s").showSystem(); }},
        // tgtd would cut the name at the comma and take the rest for the password.
        {"comma in an account's name", [&] { return socket.newAccount("a,b", kPassword); }},
        {"empty account name", [&] { return socket.deleteAccount(""); }},
        {"empty password", [&] { return socket.newAccount("host-a", ""); }},
        {"account bound to tid 0", [&] { return socket.bindAccount(0, "host-a"); }},
        {"account unbound from tid -1", [&] { return socket.unbindAccount(-1, "host-a", true); }},
        {"password over 8 KiB", [&] { return socket.newAccount("host-a", longPassword); }},
    };
    for (const Case& c : cases) {
        TgtdResult r = c.call();
        // kNotSent sets these apart from kNotAnswering, the result of a request that got as far as
        // looking for the missing socket.
        EXPECT_EQ(r.code, TgtdSocket::kNotSent) << c.what << ": " << r.words;
        EXPECT_TRUE(Has(r.words, "was not sent")) << r.words;
        // The refusal names the request without quoting the password. For the long password a
        // piece of 20 bytes is searched for, so that a shortened quotation would be found too.
        EXPECT_FALSE(Has(r.words, kPassword)) << r.words;
        EXPECT_FALSE(Has(r.words, longPassword.substr(0, 20))) << c.what;
    }
    // The longest body tgtd takes is sent.
    EXPECT_EQ(socket.newTarget(1, std::string(proto::kMaxBodyBytes - 12, 'a')).code,
              TgtdSocket::kNotAnswering);
}

// ---------------------------------------------------------------------------
// Peers that do not answer, and sockets another user could have placed

TEST(TgtdSocketPeers, NoTgtdOnThePortIsNotAnsweringAsForTgtadm) {
    SKIP_WITHOUT_TGT();
    BorrowedControlPort port;
    ASSERT_NE(port.port(), 0);
    const TgtdSocket socket(port.port(), kLimit);
    // The socket was built without a base, so this pins the default path to the one borrowed.
    // Otherwise the results below could come from some other file.
    EXPECT_EQ(socket.path(), port.path());

    TgtdResult none = socket.showSystem();
    EXPECT_EQ(none.code, TgtdSocket::kNotAnswering);
    EXPECT_TRUE(Has(none.words, "No such file or directory")) << none.words;
    EXPECT_TRUE(Has(none.words, "control port " + std::to_string(port.port()))) << none.words;
    // With nobody to answer, tgtadm exits with 107 and not with the 22 it gives when tgtd refuses
    // a request. kNotAnswering is the socket's counterpart, so callers can tell an absent tgtd
    // from a refusal either way.
    EXPECT_EQ(tgtfix::RunTool({tgtfix::kTgtadm, "-C", std::to_string(port.port()), "--op", "show",
                               "--mode", "system"})
                  .exitCode,
              107);

    // What a killed tgtd leaves: its socket, with nobody listening.
    ::close(ListenAt(port.path()));
    // The file is there again but nobody listens, so connecting fails with another error than
    // before. The code must stay the same, since both mean that no tgtd is running.
    TgtdResult stale = socket.showSystem();
    EXPECT_EQ(stale.code, TgtdSocket::kNotAnswering);
    EXPECT_TRUE(Has(stale.words, "Connection refused")) << stale.words;
    EXPECT_EQ(tgtfix::RunTool({tgtfix::kTgtadm, "-C", std::to_string(port.port()), "--op", "show",
                               "--mode", "system"})
                  .exitCode,
              107);
}

TEST(TgtdSocketPeers, PeersThatNeverAnswerEndWithinTheLimit) {
    BorrowedControlPort port;
    ASSERT_NE(port.port(), 0);
    // The results must fall between 290 and 1500 ms: the lower bound shows that the call did wait,
    // with a little room for rounding, and the upper one that it stopped soon after the limit.
    const auto limit = std::chrono::milliseconds(300);
    const TgtdSocket socket(port.port(), limit);
    {
        SCOPED_TRACE("accepts, reads and never answers");
        // Lives in this block alone, so its thread has ended and its socket file is gone before
        // the next block listens at the same path.
        FakeTgtd peer(port.path());
        ASSERT_TRUE(peer.listening());
        peer.answerWith("", /*silent=*/true);
        const auto start = Clock::now();
        TgtdResult r = socket.showTargets();
        const long long ms = MsSince(start);
        EXPECT_EQ(r.code, TgtdSocket::kTimedOut) << r.words;
        EXPECT_TRUE(Has(r.words, "no whole answer")) << r.words;
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 1500);
        // A second connection would mean the request was sent again after the time-out, although
        // the peer had read it the first time.
        EXPECT_EQ(peer.connections(), 1);
    }
    {
        SCOPED_TRACE("never accepts: its backlog is full");
        const int listener = ListenAt(port.path(), 0);
        ASSERT_GE(listener, 0);
        std::vector<int> fillers;
        // Connects until the queue of the listener, which accepts nobody, is full. The sockets
        // don't block, so the first one that finds no room fails at once and ends the loop. Each
        // is stored before it connects, so the one that failed is closed with the others.
        for (int i = 0; i < 16; ++i) {
            int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, port.path().c_str(), sizeof a.sun_path - 1);
            fillers.push_back(f);
            if (::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                break;  // EAGAIN: full
        }
        const auto start = Clock::now();
        TgtdResult r = socket.newTarget(1, kTarget);
        const long long ms = MsSince(start);
        EXPECT_EQ(r.code, TgtdSocket::kTimedOut) << r.words;
        // The limit covers connecting as well as waiting for the answer, and the words tell which
        // of the two used it up: here no connection was made, above no whole answer came.
        EXPECT_TRUE(Has(r.words, "took no connection")) << r.words;
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 1500);
        for (int f : fillers)
            ::close(f);
        ::close(listener);
    }
}

TEST(TgtdSocketPeers, SocketsAnotherUserCouldHavePlacedAreRefused) {
    TempDir dir;
    // The cases change the mode of this inner folder, while the temporary folder around it stays
    // closed to other users.
    const std::string folder = dir.path + "/run";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string base = folder + "/socket";
    const std::string path = base + ".5";
    const TgtdSocket socket(5, kLimit, 1024, base);
    FakeTgtd peer(path);
    ASSERT_TRUE(peer.listening());

    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* says;  // empty: accepted
    };
    // Each case starts from root's socket in a folder of mode 0755, and the end of the loop
    // restores owner and modes. The rename is undone after the loop, so the link must stay the
    // last case. Mode 01777 is accepted although anyone may write there: the sticky bit keeps
    // other users from removing or renaming root's socket.
    const Case cases[] = {
        {"root's socket in root's folder", [] {}, ""},
        {"socket of another user", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
         "belongs to uid 65534"},
        {"folder anyone may write to", [&] { ::chmod(folder.c_str(), 0777); }, "with mode 777"},
        {"sticky folder anyone may write to", [&] { ::chmod(folder.c_str(), 01777); }, ""},
        {"a link in its place",
         [&] {
             ::rename(path.c_str(), (path + ".real").c_str());
             // The link leads to the real socket, so following it would reach a peer that answers.
             // The refusal therefore has to look at the link itself.
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         "not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // The count is compared with its value before the call because the accepted cases connect,
        // and the peer is shared by all of them.
        const int before = peer.connections();
        TgtdResult r = socket.showSystem();
        if (std::string(c.says).empty()) {
            EXPECT_EQ(r.code, 0) << r.words;
        } else {
            EXPECT_EQ(r.code, TgtdSocket::kUnsafeSocket) << r.words;
            EXPECT_TRUE(Has(r.words, c.says)) << r.words;
            EXPECT_EQ(peer.connections(), before);  // refused before connecting
        }
        ::chown(path.c_str(), 0, 0);
        ::chmod(folder.c_str(), 0755);
    }
    ::unlink(path.c_str());
    ::rename((path + ".real").c_str(), path.c_str());
}

// The socket file is root's, but the process that listens on it is not.
TEST(TgtdSocketPeers, AListenerOfAnotherUserIsRefused) {
    TempDir dir;
    const std::string path = dir.path + "/socket.6";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Bound while still root, so the file belongs to root and passes the check on owners. What is
    // left to refuse is the process behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Two pipes keep the processes in step: through ready the child tells that it listens, and
    // hold keeps it alive until the parent has made its call.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // listen() records this process's credentials for its peers
        char c = 0;
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        if (::write(ready[1], &c, 1) != 1)
            ::_exit(1);
        ::close(hold[1]);
        // Returns when the last write end of hold is closed. The child closed its own copy just
        // above; with that open, it would wait for itself.
        ssize_t ignored = ::read(hold[0], &c, 1);  // until the parent closes it
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    // The parent has closed its write end, so a child that fails early ends this wait at once:
    // poll reports the hang-up, the read gives 0 bytes and the test stops.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    // The child neither accepts nor reads, so a client that sent its request and waited would end
    // with kTimedOut. Being refused instead shows that the listener's user is checked on the
    // connection before an answer is awaited.
    TgtdResult r = TgtdSocket(6, kLimit, 1024, dir.path + "/socket").showSystem();
    EXPECT_EQ(r.code, TgtdSocket::kUnsafeSocket) << r.words;
    EXPECT_TRUE(Has(r.words, "runs as uid 65534")) << r.words;

    ::close(hold[1]);
    tgtfix::KillPid(child);
    ::close(ready[0]);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Against real tgtds

class TgtdSocketLive : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests below take
    // tgt and both images for granted.
    void SetUp() override {
        SKIP_WITHOUT_TGT();
        ASSERT_FALSE(dir_.path.empty());
        for (const char* name : {"a.img", "b.img"}) {
            const std::string image = dir_.path + "/" + name;
            std::ofstream(image).close();
            // 4 << 20 is 4 MiB. Resizing extends the empty file without writing data, so the
            // images cost next to no time or space.
            std::filesystem::resize_file(image, 4 << 20);
        }
    }
    std::string image(const char* name) const { return dir_.path + "/" + name; }
    // Reports the reason here and returns the outcome, so the caller's ASSERT_TRUE can end the
    // test; an assertion that returns isn't possible in a function with a result.
    bool start(tgtfix::Tgtd& tgtd, const char* log) {
        std::string why;
        const bool ok = tgtd.start(dir_.path + "/" + log, why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Takes the default base, so the control port alone decides which tgtd is spoken to. That lets
    // a test hold two of them side by side.
    static TgtdSocket On(const tgtfix::Tgtd& tgtd) { return TgtdSocket(tgtd.control(), kLimit); }
    static ksso::os::RunResult Tgtadm(const tgtfix::Tgtd& tgtd,
                                      const std::vector<std::string>& args) {
        std::vector<std::string> argv{tgtfix::kTgtadm, "-C", std::to_string(tgtd.control()),
                                      "--lld", "iscsi"};
        argv.insert(argv.end(), args.begin(), args.end());
        return tgtfix::RunTool(argv);
    }

    TempDir dir_;
};

TEST_F(TgtdSocketLive, AScriptRunEachWayLeavesTheSameListingAndRefusals) {
    // Both start empty and get the same steps with the same tids, so any difference between their
    // listings comes from the way they were driven.
    tgtfix::Tgtd viaTgtadm, viaSocket;
    ASSERT_TRUE(start(viaTgtadm, "tgtadm-way.log"));
    ASSERT_TRUE(start(viaSocket, "socket-way.log"));
    const TgtdSocket socket = On(viaSocket);
    const std::string a = image("a.img"), b = image("b.img");
    const std::string two = "iqn.2026-12.com.example:snap-two";
    const std::string other = "iqn.2026-12.com.example:mount-b";
    // Sends a hand-built request through send(), so that unbindAddress later has an address to
    // remove. The returned lambda copies tid and address, because it is called long after
    // bindAddress has returned. The address bound to target 2 stays and so appears in the
    // listings.
    auto bindAddress = [](int tid, const std::string& address) {
        return [tid, address](const TgtdSocket& s) {
            proto::Request r;
            r.mode = proto::Mode::Target;
            r.op = proto::Op::Bind;
            r.tid = tid;
            r.body = "initiator-address=" + address;
            return s.send(r);
        };
    };
    struct Step {
        std::vector<std::string> args;
        std::function<TgtdResult(const TgtdSocket&)> call;
        // The code TgtdSocket must return. tgtadm's exit code gives no more than success or 22, so
        // the exact code is checked on the socket's side and tgtadm's words confirm it.
        uint32_t expected;
    };
    // The order carries meaning, as many steps need what earlier ones left: the second LUN 1 is
    // refused because the first exists, and the repeated bind because the first succeeded. Tid 1
    // is asked for again with a name not yet used, so the refusal must be about the tid. Tids 7
    // and 9 are never created. Target 3 is made and removed again, so it must leave no trace in
    // the listings.
    const std::vector<Step> script = {
        {{"--op", "new", "--mode", "target", "--tid", "1", "-T", kTarget},
         [&](const TgtdSocket& s) { return s.newTarget(1, kTarget); },
         proto::kSuccess},
        {{"--op", "new", "--mode", "target", "--tid", "2", "-T", two},
         [&](const TgtdSocket& s) { return s.newTarget(2, two); },
         proto::kSuccess},
        {{"--op", "new", "--mode", "target", "--tid", "1", "-T", two + "x"},
         [&](const TgtdSocket& s) { return s.newTarget(1, two + "x"); },
         proto::kTargetExists},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", a},
         [&](const TgtdSocket& s) { return s.newLun(1, 1, a); },
         proto::kSuccess},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", b},
         [&](const TgtdSocket& s) { return s.newLun(1, 1, b); },
         proto::kLunExists},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "9", "--lun", "1", "-b", a},
         [&](const TgtdSocket& s) { return s.newLun(9, 1, a); },
         proto::kNoTarget},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "2", "-b", a + ".gone"},
         [&](const TgtdSocket& s) { return s.newLun(1, 2, a + ".gone"); },
         proto::kInvalidRequest},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "2", "--lun", "3", "-b", b},
         [&](const TgtdSocket& s) { return s.newLun(2, 3, b); },
         proto::kSuccess},
        {{"--op", "update", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "--params",
          "scsi_sn=ksso-serial-1,scsi_id=ksso-serial-1"},
         [&](const TgtdSocket& s) { return s.setLunSerial(1, 1, "ksso-serial-1"); },
         proto::kSuccess},
        {{"--op", "update", "--mode", "logicalunit", "--tid", "2", "--lun", "3", "--params",
          "scsi_id=ksso-g-0123456789abcdef"},
         [&](const TgtdSocket& s) { return s.setLunId(2, 3, "ksso-g-0123456789abcdef"); },
         proto::kSuccess},
        {{"--op", "update", "--mode", "logicalunit", "--tid", "1", "--lun", "7", "--params",
          "scsi_sn=x,scsi_id=x"},
         [&](const TgtdSocket& s) { return s.setLunSerial(1, 7, "x"); },
         proto::kNoLun},
        {{"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kInitiator},
         [&](const TgtdSocket& s) { return s.bind(1, kInitiator); },
         proto::kSuccess},
        {{"--op", "bind", "--mode", "target", "--tid", "1", "-Q", kInitiator},
         [&](const TgtdSocket& s) { return s.bind(1, kInitiator); },
         proto::kAclExists},
        {{"--op", "bind", "--mode", "target", "--tid", "2", "-Q", other},
         [&](const TgtdSocket& s) { return s.bind(2, other); },
         proto::kSuccess},
        {{"--op", "unbind", "--mode", "target", "--tid", "2", "-Q", other},
         [&](const TgtdSocket& s) { return s.unbind(2, other); },
         proto::kSuccess},
        {{"--op", "unbind", "--mode", "target", "--tid", "2", "-Q", other},
         [&](const TgtdSocket& s) { return s.unbind(2, other); },
         proto::kAclMissing},
        {{"--op", "bind", "--mode", "target", "--tid", "1", "-I", "10.0.0.1"},
         bindAddress(1, "10.0.0.1"),
         proto::kSuccess},
        {{"--op", "bind", "--mode", "target", "--tid", "2", "-I", "0.0.0.0/32"},
         bindAddress(2, "0.0.0.0/32"),
         proto::kSuccess},
        {{"--op", "unbind", "--mode", "target", "--tid", "1", "-I", "10.0.0.1"},
         [&](const TgtdSocket& s) { return s.unbindAddress(1, "10.0.0.1"); },
         proto::kSuccess},
        {{"--op", "unbind", "--mode", "target", "--tid", "1", "-I", "10.0.0.1"},
         [&](const TgtdSocket& s) { return s.unbindAddress(1, "10.0.0.1"); },
         proto::kAclMissing},
        {{"--op", "update", "--mode", "target", "--tid", "2", "-n", "state", "-v", "offline"},
         [&](const TgtdSocket& s) { return s.setOffline(2); },
         proto::kSuccess},
        {{"--op", "delete", "--mode", "logicalunit", "--tid", "1", "--lun", "5"},
         [&](const TgtdSocket& s) { return s.deleteLun(1, 5); },
         proto::kNoLun},
        {{"--op", "delete", "--force", "--mode", "target", "--tid", "7"},
         [&](const TgtdSocket& s) { return s.deleteTarget(7, true); },
         proto::kNoTarget},
        {{"--op", "delete", "--mode", "conn", "--tid", "1", "--sid", "99", "--cid", "0"},
         [&](const TgtdSocket& s) { return s.dropConnection(1, 99, 0); },
         proto::kNoSession},
        {{"--op", "new", "--mode", "target", "--tid", "3", "-T", kTarget + "-3"},
         [&](const TgtdSocket& s) { return s.newTarget(3, kTarget + "-3"); },
         proto::kSuccess},
        {{"--op", "new", "--mode", "logicalunit", "--tid", "3", "--lun", "1", "-b", a},
         [&](const TgtdSocket& s) { return s.newLun(3, 1, a); },
         proto::kSuccess},
        {{"--op", "delete", "--mode", "logicalunit", "--tid", "3", "--lun", "1"},
         [&](const TgtdSocket& s) { return s.deleteLun(3, 1); },
         proto::kSuccess},
        {{"--op", "delete", "--mode", "target", "--tid", "3"},
         [&](const TgtdSocket& s) { return s.deleteTarget(3, false); },
         proto::kSuccess},
    };
    for (const Step& step : script) {
        std::string line;
        for (const std::string& arg : step.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        ksso::os::RunResult run = Tgtadm(viaTgtadm, step.args);
        TgtdResult ours = step.call(socket);
        // Pinned to an expected code and not just compared with tgtadm, so a step that fails both
        // ways for the same wrong reason doesn't pass.
        EXPECT_EQ(ours.code, static_cast<int>(step.expected)) << ours.words;
        if (step.expected == proto::kSuccess) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
        } else {
            EXPECT_EQ(run.exitCode, 22);
            EXPECT_EQ(ours.words, TgtadmWords(run.err));
        }
    }
    const std::string listing = viaTgtadm.show();
    // Makes sure the listing has content: two empty listings would be equal as well.
    EXPECT_TRUE(Has(listing, "SCSI SN: ksso-serial-1")) << listing;
    EXPECT_EQ(viaSocket.show(), listing);
    EXPECT_EQ(socket.showTargets().text, listing);
    // Reads the tgtd that tgtadm filled through the socket, so the listings are compared across
    // both the way of writing and the way of reading.
    EXPECT_EQ(On(viaTgtadm).showTargets().text, listing);
    const TgtdResult system = socket.showSystem();
    EXPECT_EQ(system.code, 0);
    EXPECT_EQ(system.text, Tgtadm(viaSocket, {"--op", "show", "--mode", "system"}).out);
}

// Accounts: the same refusals, words and listings whichever way they are set.
TEST_F(TgtdSocketLive, AccountsSetEachWayGiveTheSameListingsAndRefusals) {
    tgtfix::Tgtd viaTgtadm, viaSocket;
    ASSERT_TRUE(start(viaTgtadm, "tgtadm-way.log"));
    ASSERT_TRUE(start(viaSocket, "socket-way.log"));
    const TgtdSocket socket = On(viaSocket);
    // The target is made by tgtadm on both sides, so just the accounts differ in how they were
    // set.
    for (const tgtfix::Tgtd* t : {&viaTgtadm, &viaSocket})
        ASSERT_EQ(
            Tgtadm(*t, {"--op", "new", "--mode", "target", "--tid", "1", "-T", kTarget}).exitCode,
            0);
    using Args = std::vector<std::string>;
    // Builds a tgtadm command line: account("bind", "host-a", tid1) becomes --op bind --mode
    // account --user host-a --tid 1.
    auto account = [](const std::string& op, const std::string& user, Args more = {}) {
        Args args{"--op", op, "--mode", "account", "--user", user};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Args tid1{"--tid", "1"};
    const Args tid1Out{"--tid", "1", "--outgoing"};
    struct Step {
        Args args;
        std::function<TgtdResult(const TgtdSocket&)> call;
        uint32_t expected;
    };
    // The steps show rules that callers meet. A second account of the same name is refused and
    // doesn't replace the password. A target takes several incoming accounts but one outgoing, so
    // host-a is refused while storage-a holds that place. Unbinding host-a as outgoing finds no
    // user although it is bound as incoming: the two directions are kept apart.
    const std::vector<Step> script = {
        {account("new", "host-a", {"--password", kPassword}),
         [](const TgtdSocket& s) { return s.newAccount("host-a", kPassword); }, proto::kSuccess},
        {account("new", "host-a", {"--password", "another-secret-1"}),
         [](const TgtdSocket& s) { return s.newAccount("host-a", "another-secret-1"); },
         proto::kUserExists},
        {account("new", "storage-a", {"--password", "storage-secret-1"}),
         [](const TgtdSocket& s) { return s.newAccount("storage-a", "storage-secret-1"); },
         proto::kSuccess},
        {account("new", "host-b", {"--password", "host-b-secret-1"}),
         [](const TgtdSocket& s) { return s.newAccount("host-b", "host-b-secret-1"); },
         proto::kSuccess},
        {account("bind", "host-a", tid1),
         [](const TgtdSocket& s) { return s.bindAccount(1, "host-a"); }, proto::kSuccess},
        {account("bind", "host-a", tid1),
         [](const TgtdSocket& s) { return s.bindAccount(1, "host-a"); }, proto::kUserExists},
        {account("bind", "host-b", tid1),
         [](const TgtdSocket& s) { return s.bindAccount(1, "host-b"); }, proto::kSuccess},
        {account("bind", "nobody", tid1),
         [](const TgtdSocket& s) { return s.bindAccount(1, "nobody"); }, proto::kNoUser},
        {account("bind", "host-a", {"--tid", "9"}),
         [](const TgtdSocket& s) { return s.bindAccount(9, "host-a"); }, proto::kNoTarget},
        {account("bind", "storage-a", tid1Out),
         [](const TgtdSocket& s) { return s.bindAccount(1, "storage-a", true); }, proto::kSuccess},
        {account("bind", "host-a", tid1Out),
         [](const TgtdSocket& s) { return s.bindAccount(1, "host-a", true); },
         proto::kOutgoingAccountExists},
        {account("unbind", "host-a", tid1Out),
         [](const TgtdSocket& s) { return s.unbindAccount(1, "host-a", true); }, proto::kNoUser},
        {account("unbind", "host-b", tid1),
         [](const TgtdSocket& s) { return s.unbindAccount(1, "host-b"); }, proto::kSuccess},
        {account("unbind", "host-b", tid1),
         [](const TgtdSocket& s) { return s.unbindAccount(1, "host-b"); }, proto::kNoUser},
        {account("delete", "nobody"), [](const TgtdSocket& s) { return s.deleteAccount("nobody"); },
         proto::kNoUser},
        {account("delete", "host-b"), [](const TgtdSocket& s) { return s.deleteAccount("host-b"); },
         proto::kSuccess},
    };
    for (const Step& step : script) {
        std::string line;
        for (const std::string& arg : step.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        ksso::os::RunResult run = Tgtadm(viaTgtadm, step.args);
        TgtdResult ours = step.call(socket);
        EXPECT_EQ(ours.code, static_cast<int>(step.expected)) << ours.words;
        if (step.expected == proto::kSuccess) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
        } else {
            EXPECT_EQ(run.exitCode, 22);
            EXPECT_EQ(ours.words, TgtadmWords(run.err));
        }
    }
    const std::string accounts = Tgtadm(viaTgtadm, {"--op", "show", "--mode", "account"}).out;
    EXPECT_TRUE(Has(accounts, "host-a")) << accounts;
    // host-b was deleted in the last step, so its absence shows that the listing reflects the
    // script to its end.
    EXPECT_FALSE(Has(accounts, "host-b")) << accounts;
    EXPECT_EQ(socket.showAccounts().text, accounts);
    const std::string listing = viaTgtadm.show();
    EXPECT_TRUE(Has(listing, "storage-a (outgoing)")) << listing;
    EXPECT_EQ(viaSocket.show(), listing);
    // Deleting an account unbinds it from its targets, either way.
    EXPECT_EQ(Tgtadm(viaTgtadm, account("delete", "host-a")).exitCode, 0);
    EXPECT_TRUE(socket.deleteAccount("host-a").ok());
    EXPECT_EQ(viaSocket.show(), viaTgtadm.show());
    // Equal listings alone would also hold if both tgtds had kept the binding, so the name is
    // searched for as well.
    EXPECT_FALSE(Has(viaSocket.show(), "host-a"));
}

// What an initiator meets once the socket bound accounts to a target.
TEST_F(TgtdSocketLive, ABoundAccountAdmitsOnlyLoginsWithItsSecret) {
    tgtfix::Tgtd tgtd;
    ASSERT_TRUE(start(tgtd, "tgtd.log"));
    const TgtdSocket socket = On(tgtd);
    ASSERT_TRUE(socket.newTarget(1, kTarget).ok());
    ASSERT_TRUE(socket.newLun(1, 1, image("a.img")).ok());
    ASSERT_TRUE(socket.bind(1, kInitiator).ok());
    // The form libiscsi's tools take: portal, target name and LUN number, separated by slashes.
    const std::string lun = tgtd.portal() + "/" + kTarget + "/1";
    // libiscsi takes the accounts from its environment, off the command line.
    auto inquires = [&](const std::vector<std::string>& environment) {
        ksso::os::RunOptions options;
        options.timeout = std::chrono::milliseconds(10000);
        options.environment = environment;
        return ksso::os::RunProcess({"iscsi-inq", "-i", kInitiator, lun}, options).ok();
    };
    const std::string user = "LIBISCSI_CHAP_USERNAME=host-a";
    const std::string right = "LIBISCSI_CHAP_PASSWORD=" + kPassword;
    const std::string wrong = "LIBISCSI_CHAP_PASSWORD=host-a-secret-0124";
    // Proves that the login works before accounts come in. Without this, the refusals below could
    // have any cause, a wrong portal or a missing grant among them.
    ASSERT_TRUE(inquires({})) << "the target admits the initiator before any account";

    ASSERT_TRUE(socket.newAccount("host-a", kPassword).ok());
    ASSERT_TRUE(socket.bindAccount(1, "host-a").ok());
    // The initiator's name is still granted. A bound account comes on top of that grant, so the
    // name alone no longer suffices.
    EXPECT_FALSE(inquires({})) << "no CHAP";
    EXPECT_FALSE(inquires({user, wrong})) << "a wrong secret";
    EXPECT_FALSE(inquires({"LIBISCSI_CHAP_USERNAME=host-b", right})) << "another user";
    EXPECT_TRUE(inquires({user, right})) << "the right secret";

    // Mutual CHAP: the initiator checks the target's answer too.
    ASSERT_TRUE(socket.newAccount("storage-a", "storage-secret-1").ok());
    // The last argument makes the account outgoing: the target uses it to prove itself to the
    // initiator, while host-a remains the one the initiator must know.
    ASSERT_TRUE(socket.bindAccount(1, "storage-a", true).ok());
    const std::string targetUser = "LIBISCSI_CHAP_TARGET_USERNAME=storage-a";
    EXPECT_TRUE(
        inquires({user, right, targetUser, "LIBISCSI_CHAP_TARGET_PASSWORD=storage-secret-1"}))
        << "the target's right secret";
    // The initiator's own name and secret are right, so the target lets it in; the login fails
    // because the initiator rejects the target's proof.
    EXPECT_FALSE(
        inquires({user, right, targetUser, "LIBISCSI_CHAP_TARGET_PASSWORD=storage-secret-2"}))
        << "the target answers with another secret than the initiator expects";

    // Unbound, the account no longer opens the target; deleted, neither.
    ASSERT_TRUE(socket.unbindAccount(1, "storage-a", true).ok());
    // host-a isn't unbound first: deleting the account takes its binding along, which leaves the
    // target without any account and open to the granted name again.
    ASSERT_TRUE(socket.deleteAccount("host-a").ok());
    EXPECT_TRUE(inquires({})) << "no account bound: as before";
}

// Sessions: a target in use is refused alike, and a named connection is
// dropped either way (libiscsi logs in again as a new session).
TEST_F(TgtdSocketLive, SessionsRefuseDeletionAndConnectionsDropEitherWay) {
    tgtfix::Tgtd tgtd;
    ASSERT_TRUE(start(tgtd, "tgtd.log"));
    const TgtdSocket socket = On(tgtd);
    ASSERT_TRUE(socket.newTarget(1, kTarget).ok());
    ASSERT_TRUE(socket.newLun(1, 1, image("a.img")).ok());
    ASSERT_TRUE(socket.bind(1, kInitiator).ok());
    std::vector<std::string> args{"/usr/bin/iscsi-perf",
                                  "-i",
                                  kInitiator,
                                  "-t",
                                  "20",
                                  "-x",
                                  "0",
                                  tgtd.portal() + "/" + kTarget + "/1"};
    // posix_spawn wants writable strings and a null pointer at the end. The pointers lead into
    // args, which must not change or go away before the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keeps the load generator's output out of the test's own.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    struct Child {
        pid_t pid = -1;
        ~Child() { tgtfix::KillPid(pid); }  // also when an assertion ends the test
    } perf;
    // Runs in the background and holds a session on the target while the test goes on. Failure
    // comes back as the result, not through errno.
    const int spawned = posix_spawn(&perf.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        GTEST_SKIP() << "iscsi-perf cannot run";

    // The session listed now, or -1 after `ms`.
    auto session = [&](long long other, int ms) {
        // Looks every 20 ms until the time is up and passes over the session given as other. After
        // a drop, session(first, 8000) therefore waits for a new login and isn't misled by the old
        // entry; with -1 as other, any session will do. Just the first session in the listing is
        // read, which suffices with one initiator.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            const std::string conns =
                Tgtadm(tgtd, {"--op", "show", "--mode", "conn", "--tid", "1"}).out;
            const size_t at = conns.find("Session: ");
            if (at != std::string::npos) {
                // Skips the 9 characters of "Session: "; the conversion then stops at the first
                // character that isn't a digit.
                const long long sid = std::stoll(conns.substr(at + 9));
                if (sid != other)
                    return sid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The suffix matters: a lambda without a declared result needs the same type in every
        // return, and sid is a long long.
        return -1LL;
    };
    const long long first = session(-1, 5000);
    ASSERT_GE(first, 0) << "no session";

    ksso::os::RunResult refused =
        Tgtadm(tgtd, {"--op", "delete", "--mode", "target", "--tid", "1"});
    // Asked without force, as tgtadm was just before. The first refusal leaves the target as it
    // is, so both meet the same session and must give the same answer.
    TgtdResult ours = socket.deleteTarget(1, false);
    EXPECT_EQ(refused.exitCode, 22);
    EXPECT_EQ(ours.code, static_cast<int>(proto::kTargetActive));
    EXPECT_EQ(ours.words, TgtadmWords(refused.err));
    EXPECT_EQ(ours.words, "this target is still active");

    EXPECT_TRUE(socket.dropConnection(1, first, 0).ok());
    // Waits longer than for the first session, because the initiator has to notice the loss and
    // log in again.
    const long long second = session(first, 8000);
    ASSERT_GE(second, 0) << "no new session after the socket dropped session " << first;
    ksso::os::RunResult dropped = Tgtadm(tgtd, {"--op", "delete", "--mode", "conn", "--tid", "1",
                                                "--sid", std::to_string(second), "--cid", "0"});
    EXPECT_EQ(dropped.exitCode, 0) << dropped.err;
    // Any session but the second will do: it shows that tgtadm's drop took effect and that the
    // target still admits the initiator.
    EXPECT_NE(session(second, 8000), -1LL) << "no new session after tgtadm dropped " << second;
}

TEST_F(TgtdSocketLive, TheRunningTgtdTellsItsVersion) {
    tgtfix::Tgtd tgtd;
    ASSERT_TRUE(start(tgtd, "tgtd.log"));
    const std::string installed = tgtfix::RunTool({tgtfix::kTgtd, "--version"}).out;
    const TgtdSocket::Version v = On(tgtd).runningVersion();
    // tgtd prints its version with a line end, which the socket's result doesn't carry.
    EXPECT_EQ(v.version + "\n", installed) << v.why;
    // Written as a comparison, so the test also holds where another version is installed: support
    // must then be denied.
    EXPECT_EQ(On(tgtd).versionSupported(), v.version == "1.0.85");

    // A listener that is not tgtd (this test) is never run to ask.
    TempDir dir;
    FakeTgtd peer(dir.path + "/socket.8");
    ASSERT_TRUE(peer.listening());
    // The failure is told through the result: version stays empty and why gives the reason.
    const TgtdSocket::Version fake =
        TgtdSocket(8, kLimit, 1024, dir.path + "/socket").runningVersion();
    EXPECT_TRUE(fake.version.empty());
    EXPECT_TRUE(Has(fake.why, "not tgtd")) << fake.why;
}

// The figures for the report; nothing is asserted about time.
TEST_F(TgtdSocketLive, MeasuresAThousandSystemShowsEachWay) {
    tgtfix::Tgtd tgtd;
    ASSERT_TRUE(start(tgtd, "tgtd.log"));
    const TgtdSocket socket = On(tgtd);
    constexpr int kRuns = 1000;
    // From here on this name hides the fixture's start(), which was called above; a further tgtd
    // couldn't be started by that name below.
    auto start = Clock::now();
    // Each call must succeed, since a quick failure would make the average look better than it is.
    for (int i = 0; i < kRuns; ++i)
        ASSERT_TRUE(socket.showSystem().ok());
    const auto socketUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    start = Clock::now();
    // Uses the same tgtd as the loop above, so both ways meet the same state. Each round here
    // includes starting a tgtadm process.
    for (int i = 0; i < kRuns; ++i)
        ASSERT_TRUE(Tgtadm(tgtd, {"--op", "show", "--mode", "system"}).ok());
    const auto tgtadmUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::cout << kRuns << " x show system: socket " << socketUs / kRuns << " us each, tgtadm "
              << tgtadmUs / kRuns << " us each\n";
    // Goes into gtest's XML report as a property of this test. The division is between integers,
    // so fractions of a microsecond are dropped.
    RecordProperty("socket_us_per_request", static_cast<int>(socketUs / kRuns));
    RecordProperty("tgtadm_us_per_request", static_cast<int>(tgtadmUs / kRuns));
}

}  // namespace
