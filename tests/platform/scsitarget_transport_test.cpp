// The two ways requests reach tgtd, held against each other: every request
// of the backend leaves the same listing and every refusal carries the same
// kind, code and words whether it went through tgtd's control socket or
// through tgtadm; and a daemon that is not the tested release is driven
// through tgtadm.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KsScsiSrvClient.h"
#include "scsitarget/tgt/Tgtadm.h"
#include "tgtd_fixture.h"

using ksso::scsitarget::ShownTarget;
using ksso::scsitarget::Tgtadm;
using ksso::scsitarget::TgtadmError;

namespace {

// Sends the same requests to one running tgtd in two ways, through its control socket and through
// tgtadm, and requires equal results. Try turns each request into an Outcome and Shape turns each
// target into text free of its tid and name, so both can be compared directly. The remaining tests
// cover the choice between the two ways: a listener that is not tgtd, no listener at all, and how
// long the release found for a daemon is remembered. chooseTransport has to run before a Tgtadm
// speaks to the socket.
constexpr auto kLimit = std::chrono::milliseconds(5000);

// The defaults describe success, so two requests that both went through compare equal in every
// field.
struct Outcome {
    bool refused = false;
    TgtadmError::Kind kind = TgtadmError::Unexpected;
    int code = 0;
    std::string words;
};

// Catches TgtadmError alone; an exception of another type escapes and fails the test instead of
// passing for a refusal.
Outcome Try(const std::function<void()>& request) {
    Outcome o;
    try {
        request();
    } catch (const TgtadmError& e) {
        o.refused = true;
        o.kind = e.kind();
        o.code = e.code();
        o.words = e.words();
    }
    return o;
}

// One target as the listing shows it, without its tid and name.
std::string Shape(const std::vector<ShownTarget>& all, int tid) {
    for (const ShownTarget& t : all) {
        if (t.tid != tid)
            continue;
        std::string s = "state " + t.state + "\n";
        // tgt's default serials hold the tid.
        const std::string byDefault = "beaf" + std::to_string(tid);
        for (const auto& l : t.luns)
            s += "lun " + std::to_string(l.number) + " " + l.type + " " +
                 (l.serial.rfind(byDefault, 0) == 0 ? "default" : l.serial) + " " + l.path + "\n";
        for (const std::string& a : t.acl)
            s += "acl " + a + "\n";
        return s;
    }
    // A deleted target gives a fixed text, so the steps after the deletion can be compared as
    // well.
    return "absent\n";
}

class TgtTransport : public tgtfix::TgtEnv {
protected:
    Tgtadm viaTgtadm() { return Tgtadm(tgtfix::kTgtadm, tgtd_.control(), kLimit); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the caller
    // repeats the check with ASSERT to stop there.
    Tgtadm viaSocket() {
        Tgtadm t(tgtfix::kTgtadm, tgtd_.control(), kLimit);
        const std::string how = t.chooseTransport();
        EXPECT_TRUE(t.direct()) << how;
        return t;
    }
};

TEST_F(TgtTransport, EveryRequestLeavesTheSameStateAndEveryRefusalReadsTheSame) {
    Tgtadm a = viaSocket();
    Tgtadm b = viaTgtadm();
    ASSERT_TRUE(a.direct());
    const std::string disk = image("disk.img");
    using Step = std::function<void(Tgtadm&, int tid, const std::string& name)>;
    // A step gets the transport, the tid and the name as arguments, so the same code runs for both
    // sides.
    struct Case {
        const char* what;
        Step step;
    };
    // The order matters, since each step builds on the state the earlier ones left: the LUN needs
    // the target, and the second deletion is refused because the first one worked. The repeated
    // tid comes with a changed name, so that the tid is what clashes.
    const std::vector<Case> steps = {
        {"new target", [](Tgtadm& t, int tid, const std::string& n) { t.newTarget(tid, n); }},
        {"the same tid again",
         [](Tgtadm& t, int tid, const std::string& n) { t.newTarget(tid, n + "x"); }},
        {"new LUN", [&](Tgtadm& t, int tid, const std::string&) { t.newLun(tid, 1, disk); }},
        {"the same LUN again",
         [&](Tgtadm& t, int tid, const std::string&) { t.newLun(tid, 1, disk); }},
        {"a LUN on a missing file",
         [&](Tgtadm& t, int tid, const std::string&) { t.newLun(tid, 2, disk + ".none"); }},
        {"serial", [](Tgtadm& t, int tid, const std::string&) { t.setLunSerial(tid, 1, "sn-1"); }},
        {"device id", [](Tgtadm& t, int tid, const std::string&) { t.setLunId(tid, 1, "id-1"); }},
        {"serial of a missing LUN",
         [](Tgtadm& t, int tid, const std::string&) { t.setLunSerial(tid, 9, "sn-9"); }},
        {"bind", [](Tgtadm& t, int tid, const std::string&) { t.bind(tid, "iqn.2026-12.x:a"); }},
        {"bind again",
         [](Tgtadm& t, int tid, const std::string&) { t.bind(tid, "iqn.2026-12.x:a"); }},
        {"unbind what is not bound",
         [](Tgtadm& t, int tid, const std::string&) { t.unbind(tid, "iqn.2026-12.x:b"); }},
        {"unbind an address that is not bound",
         [](Tgtadm& t, int tid, const std::string&) { t.unbindAddress(tid, "10.0.0.9"); }},
        {"drop a connection that does not exist",
         [](Tgtadm& t, int tid, const std::string&) { t.dropConnection(tid, 77, 0); }},
        {"offline", [](Tgtadm& t, int tid, const std::string&) { t.setOffline(tid); }},
        {"unbind",
         [](Tgtadm& t, int tid, const std::string&) { t.unbind(tid, "iqn.2026-12.x:a"); }},
        {"delete LUN", [](Tgtadm& t, int tid, const std::string&) { t.deleteLun(tid, 1); }},
        {"delete a missing LUN",
         [](Tgtadm& t, int tid, const std::string&) { t.deleteLun(tid, 1); }},
        {"delete target", [](Tgtadm& t, int tid, const std::string&) { t.deleteTarget(tid); }},
        {"delete a missing target",
         [](Tgtadm& t, int tid, const std::string&) { t.deleteTarget(tid); }},
    };
    int refusals = 0;
    for (const Case& c : steps) {
        SCOPED_TRACE(c.what);
        // Both sides act on the same daemon, so they use different tids and names and do not get
        // in each other's way.
        const Outcome x = Try([&] { c.step(a, 10, "iqn.2026-12.com.example:direct"); });
        const Outcome y = Try([&] { c.step(b, 20, "iqn.2026-12.com.example:through-tgtadm"); });
        EXPECT_EQ(x.refused, y.refused);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_EQ(x.code, y.code);
        EXPECT_EQ(x.words, y.words);
        refusals += x.refused ? 1 : 0;
        const std::vector<ShownTarget> all = b.showTargets();
        EXPECT_EQ(Shape(all, 10), Shape(all, 20)) << tgtd_.show();
        // The listing is also read through the socket, which checks that both ways of reading
        // agree and not just both ways of writing.
        EXPECT_EQ(Shape(a.showTargets(), 10), Shape(all, 10));
    }
    // Ten of the 19 steps are meant to be refused. Without this count the comparison would also
    // hold if both sides refused everything.
    EXPECT_EQ(refusals, 10);
}

TEST_F(TgtTransport, ADaemonThatIsNotTheTestedReleaseIsDrivenThroughTgtadm) {
    // A listener at the control socket of a free port whose program prints
    // another version than tgtd's: the listening socket is made here and
    // handed to sleep(1), so the peer's program is sleep.
    const int port = tgtfix::RandomControlPort();
    const std::string path =
        ksso::scsitarget::TgtdSocket::DefaultSocketBase() + "." + std::to_string(port);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address remains after the path
    // as its terminator.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(::listen(fd, 4), 0);
    // The child inherits the listening socket across exec and keeps it open after the parent
    // closes its own copy.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fd);
    Tgtadm t(tgtfix::kTgtadm, port, kLimit);
    // Has to run while the sleeping process still holds the socket. Process and socket file are
    // cleaned up before the checks, so a failed check leaves neither behind.
    const std::string how = t.chooseTransport();
    tgtfix::KillPid(pid);
    ::unlink(path.c_str());
    EXPECT_FALSE(t.direct());
    EXPECT_TRUE(
        tgtfix::Has(how, "running '" + std::string(tgtfix::kTgtadm) + "' for every request"))
        << how;
    EXPECT_TRUE(tgtfix::Has(how, "only 1.0.85 is spoken to directly")) << how;

    // Nobody listening at all: tgtadm as well.
    Tgtadm none(tgtfix::kTgtadm, port, kLimit);
    // The socket file is gone by now, so the same port has no listener. That too ends in tgtadm
    // and not in an exception.
    none.chooseTransport();
    EXPECT_FALSE(none.direct());
}

// Finding the release runs the daemon's program: it is asked once per tgtd,
// which a restart makes a new one.
TEST_F(TgtTransport, TheReleaseIsAskedOncePerTgtd) {
    writeRegistry("[Log]\nnLogLevel = 3\nsLogFile = " + root_ + "/ksso.log\n");
    // Connects with a new client each time and tells from the log whether the release was already
    // known. The old log is deleted first, so that lines of an earlier connection cannot answer
    // for this one.
    auto remembered = [&] {
        std::filesystem::remove(root_ + "/ksso.log");
        KsScsiSrvClient c;
        connect(c);
        std::ifstream in(root_ + "/ksso.log");
        const std::string log(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(tgtfix::Has(log, "speaking to tgtd 1.0.85 through its control socket")) << log;
        return tgtfix::Has(log, "(the release that daemon was found to be)");
    };
    EXPECT_FALSE(remembered());
    // The first client no longer exists, so what was learned about the daemon outlives the client
    // that asked.
    EXPECT_TRUE(remembered());
    restartTgtd();
    // The restart made what was remembered stale, so this connection asks again and the one after
    // it can rely on the answer.
    EXPECT_FALSE(remembered());
    EXPECT_TRUE(remembered());
}

}  // namespace
