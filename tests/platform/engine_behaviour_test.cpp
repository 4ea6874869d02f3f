// The promises of the storage host's target engine, one suite run against
// each driver (engine_world.h): tgt with a private tgtd on loopback, and the
// kernel target on its configfs-shaped fake tree. A grant reaches only the
// granted initiator; a revocation is final; a remap moves the grant; a
// request stopped dead at any change leaves no access that no answered
// request granted; a service that lost everything gets back exactly the
// recorded grants; what an administrator made is never deleted nor granted
// in; a CHAP grant carries its account. Where the drivers differ, the world
// says so (World::masksPerLun) and the test
// states both expectations; where a promise does not hold, kKnownFaults
// names the fault and its test ends skipped.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine_world.h"

using engine::Outcome;
using engine::Reach;
using engine::Reaches;
using engine::ServiceBackend;
using engine::World;

namespace {

const std::string kA = "iqn.2026-12.com.example:engine-a";
const std::string kB = "iqn.2026-12.com.example:engine-b";
const std::string kAdmin = "iqn.2026-12.com.example:admins-own";
const std::string kIntruder = "iqn.2026-12.com.example:bound-by-hand";
const std::string kT = "iqn.2026-12.com.example.scsiserver:ks.snap.81";
const std::string kU = "iqn.2026-12.com.example.scsiserver:ks.snap.82";
const std::string kForeign = "iqn.2026-12.com.example:admins-target";

struct Driver {
    const char* name;
    std::function<std::unique_ptr<World>()> make;
};

const Driver kDrivers[] = {
    {"tgt", [] { return std::make_unique<engine::TgtWorld>(); }},
    {"lio", [] { return std::make_unique<engine::LioWorld>(); }},
};

// The words of the last refusal, for the messages of a test.
std::string lastRefusal;

// The code a refused request failed with; 0 when it answered.
int Refusal(const std::function<void()>& request) {
    lastRefusal.clear();
    try {
        request();
        return 0;
    } catch (const engine::Failure& f) {
        lastRefusal = f.what();
        return f.code() != 0 ? f.code() : -1;
    }
}

std::string Show(const Reach& r) {
    std::string out;
    for (const std::string& e : r)
        out += "  " + e + "\n";
    return out.empty() ? "  (nothing)\n" : out;
}

bool Within(const Reach& inner, const Reach& outer) {
    for (const std::string& e : inner)
        if (outer.count(e) == 0)
            return false;
    return true;
}

// A world of the driver, made for each test or each step of a sweep.
class Stage {
public:
    explicit Stage(const Driver& d) : world_(d.make()) {}
    World& w() { return *world_; }

    // One call of a new client process, ended as the host ends it.
    void call(const std::function<void(ServiceBackend&)>& request) {
        ServiceBackend& b = world_->client();
        request(b);
        world_->end(b);
    }
    // A target with a new LUN backed by `file`, granted to `initiator`;
    // answers the LUN's number.
    int exportTo(ServiceBackend& b, const std::string& target, const std::string& file,
                 const std::string& initiator) {
        b.addTarget(target, "");
        return lunFor(b, target, file, initiator);
    }
    int lunFor(ServiceBackend& b, const std::string& target, const std::string& file,
               const std::string& initiator) {
        std::string serial;
        int lun = -1;
        b.createLun(target, KsScsiServer::BStorHwSnap, world_->props(target, path(file)), serial,
                    lun);
        b.mapHost(lun, target, initiator);
        return lun;
    }
    // The mappers' unmap of one snapshot: grant, LUN, target.
    static void unmapRoad(ServiceBackend& b, const std::string& target, int lun,
                          const std::string& initiator) {
        b.unmapHost(lun, target, initiator);
        b.deleteLun(target, lun);
        b.deleteTarget(target);
    }
    // The backing file of that name, made once.
    std::string path(const std::string& file) {
        auto it = files_.find(file);
        if (it == files_.end())
            it = files_.emplace(file, world_->backing(file)).first;
        return it->second;
    }
    std::string to(const std::string& initiator, const std::string& file) {
        return Reaches(initiator, path(file));
    }

private:
    std::unique_ptr<World> world_;
    std::map<std::string, std::string> files_;
};

// Where a promise does not hold on a driver, in one place: the test shows
// the fault and is then skipped, naming it. A fault that no longer shows
// fails the test, so that its line here goes.
struct KnownFault {
    const char* driver;
    const char* test;
    const char* fault;
};
// None shows at present; a line per fault, as {driver, test, what breaks}.
const std::vector<KnownFault> kKnownFaults = {};

// The known fault of that driver in that test (or crash case), or nullptr.
const char* KnownFaultOf(const std::string& driver, const std::string& test) {
    for (const KnownFault& k : kKnownFaults)
        if (driver == k.driver && test == k.test)
            return k.fault;
    return nullptr;
}

class Engine : public testing::TestWithParam<Driver> {
protected:
    void SetUp() override {
        stage_ = std::make_unique<Stage>(GetParam());
        ASSERT_EQ(w().problem(), "");
    }
    // This driver's known fault in this test, or nullptr.
    const char* knownFault() const {
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        return KnownFaultOf(GetParam().name, test.substr(0, test.find('/')));
    }
    // Whether the known fault shows here (`shows`): then the test goes on
    // past it and ends skipped (endOfTest).
    bool faultShows(bool shows) {
        faultSeen_ = faultSeen_ || (shows && knownFault() != nullptr);
        return shows && knownFault() != nullptr;
    }
    void endOfTest() {
        if (knownFault() == nullptr)
            return;
        if (faultSeen_)
            GTEST_SKIP() << "known fault of " << GetParam().name << ": " << knownFault();
        ADD_FAILURE() << "the known fault no longer shows; remove it from kKnownFaults: "
                      << knownFault();
    }
    World& w() { return stage_->w(); }
    Stage& s() { return *stage_; }
    // What logins of these initiators show agrees with reach().
    void loginsAgree(const std::set<std::string>& initiators) {
        EXPECT_EQ(w().loginsDisagree(initiators), "");
    }

    std::unique_ptr<Stage> stage_;
    bool faultSeen_ = false;
};

std::string DriverName(const testing::TestParamInfo<Driver>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Engine, testing::ValuesIn(kDrivers), DriverName);

TEST_P(Engine, AGrantReachesOnlyTheGrantedInitiator) {
    s().call([&](ServiceBackend& b) { s().exportTo(b, kT, "a.img", kA); });
    EXPECT_EQ(w().reach(), Reach{s().to(kA, "a.img")}) << Show(w().reach());
    loginsAgree({kA, kB});

    // A second LUN of the same target for another initiator: the kernel
    // masks per LUN; tgt would let each reach the other's LUN, so it refuses.
    const int refused =
        Refusal([&] { s().call([&](ServiceBackend& b) { s().lunFor(b, kT, "b.img", kB); }); });
    if (w().masksPerLun()) {
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(w().reach(), (Reach{s().to(kA, "a.img"), s().to(kB, "b.img")}))
            << Show(w().reach());
    } else {
        EXPECT_EQ(refused, ksso::scsitarget::kWouldWidenAccess);
        EXPECT_EQ(w().reach(), Reach{s().to(kA, "a.img")}) << Show(w().reach());
    }
    loginsAgree({kA, kB});
}

TEST_P(Engine, ARevocationIsFinal) {
    int lun = 0;
    s().call([&](ServiceBackend& b) { lun = s().exportTo(b, kT, "a.img", kA); });
    s().call([&](ServiceBackend& b) { b.unmapHost(lun, kT, kA); });
    EXPECT_EQ(w().reach(), Reach{}) << Show(w().reach());
    loginsAgree({kA});

    // Neither the next call's service start nor a restore brings it back.
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().reach(), Reach{}) << Show(w().reach());
    w().loseEverything();
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().reach(), Reach{}) << Show(w().reach());

    s().call([&](ServiceBackend& b) { Stage::unmapRoad(b, kT, lun, kA); });
    EXPECT_FALSE(w().targetExists(kT));
}

TEST_P(Engine, ARemapMovesTheGrant) {
    int lun = 0;
    s().call([&](ServiceBackend& b) { lun = s().exportTo(b, kT, "a.img", kA); });
    s().call([&](ServiceBackend& b) { b.remapHost(lun, kT, kA, kB); });
    EXPECT_EQ(w().reach(), Reach{s().to(kB, "a.img")}) << Show(w().reach());
    loginsAgree({kA, kB});
    w().loseEverything();
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().reach(), Reach{s().to(kB, "a.img")}) << Show(w().reach());
}

// A grant is the call's own until the call ends: a call that never ended
// answered nothing, and its grants go, also after a remap in that call.
TEST_P(Engine, AGrantIsFinalOnlyOnceItsCallEnds) {
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "the call ended" : "the call never ended");
        Stage stage(GetParam());
        ServiceBackend& b = stage.w().client();
        const int lun = stage.exportTo(b, kT, "a.img", kA);
        b.remapHost(lun, kT, kA, kB);
        // Listed within the call as granted, to the destination.
        std::vector<std::string> lines = b.listLuns("llt", " -h storage-a -llt -ti " + kT);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("#" + kB + "#"), std::string::npos) << lines[0];
        if (ended)
            stage.w().end(b);
        else
            stage.w().drop(b);
        stage.call([](ServiceBackend&) {});
        const Reach left = ended ? Reach{stage.to(kB, "a.img")} : Reach{};
        EXPECT_EQ(stage.w().reach(), left) << Show(stage.w().reach());
        stage.w().loseEverything();
        stage.call([](ServiceBackend&) {});
        EXPECT_EQ(stage.w().reach(), left) << Show(stage.w().reach());
    }
}

// A LUN another live call made and has not granted yet can be granted by a
// second call; that grant is final when the second call ends, and withdrawn
// once both calls are gone when it never did.
TEST_P(Engine, AGrantBesideAnotherCallsNewLun) {
    for (const bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "the second call ended" : "the second call never ended");
        Stage stage(GetParam());
        ServiceBackend& maker = stage.w().client();
        maker.addTarget(kT, "");
        std::string serial;
        int lun = -1;
        maker.createLun(kT, KsScsiServer::BStorHwSnap, stage.w().props(kT, stage.path("a.img")),
                        serial, lun);
        ServiceBackend& other = stage.w().client();
        ASSERT_EQ(Refusal([&] { other.mapHost(lun, kT, kB); }), 0) << lastRefusal;
        if (ended)
            stage.w().end(other);
        else
            stage.w().drop(other);
        stage.w().end(maker);
        stage.call([](ServiceBackend&) {});
        const Reach left = ended ? Reach{stage.to(kB, "a.img")} : Reach{};
        EXPECT_EQ(stage.w().reach(), left) << Show(stage.w().reach());
    }
}

// The grants a call holds are remembered with their LUN: another call that
// deletes that LUN and makes a new one of the same number, granted to the
// same initiator, keeps that grant its own, withdrawn when it never ends.
TEST_P(Engine, AHeldGrantIsNeverTakenForAnotherLunOfItsNumber) {
    ServiceBackend& first = w().client();
    const int lun = s().exportTo(first, kT, "a.img", kA);
    ServiceBackend& second = w().client();
    second.deleteLun(kT, lun);
    ASSERT_EQ(s().lunFor(second, kT, "b.img", kA), lun);
    w().end(first);
    w().drop(second);
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().reach(), Reach{}) << Show(w().reach());
}

// A hardware snapshot's target is shared by its mount hosts, each with a
// LUN of its own on the same device: the first host's unmap answers and
// leaves the other's grant; the target goes with the last.
TEST_P(Engine, ASharedTargetGoesWithItsLastGrant) {
    int lunA = 0;
    int lunB = 0;
    s().call([&](ServiceBackend& b) {
        lunA = s().exportTo(b, kT, "a.img", kA);
        lunB = s().lunFor(b, kT, "a.img", kB);
    });
    ASSERT_NE(lunA, lunB);
    EXPECT_EQ(w().reach(), (Reach{s().to(kA, "a.img"), s().to(kB, "a.img")}));
    ASSERT_EQ(
        Refusal([&] { s().call([&](ServiceBackend& b) { Stage::unmapRoad(b, kT, lunA, kA); }); }),
        0)
        << lastRefusal;
    EXPECT_TRUE(w().targetExists(kT));
    EXPECT_EQ(w().reach(), Reach{s().to(kB, "a.img")}) << Show(w().reach());
    loginsAgree({kA, kB});
    s().call([&](ServiceBackend& b) { Stage::unmapRoad(b, kT, lunB, kB); });
    EXPECT_FALSE(w().targetExists(kT));
    EXPECT_EQ(w().reach(), Reach{});
}

// Grants made and taken away, the service forgets everything, and the next
// call's service start brings back exactly what the records still grant.
TEST_P(Engine, ARestoreBringsBackExactlyTheRecordedGrants) {
    int gone = 0;
    int moved = 0;
    s().call([&](ServiceBackend& b) {
        s().exportTo(b, kT, "a.img", kA);
        gone = s().exportTo(b, kU, "b.img", kB);
    });
    s().call([&](ServiceBackend& b) {
        Stage::unmapRoad(b, kU, gone, kB);
        moved = s().exportTo(b, kU, "c.img", kA);
    });
    s().call([&](ServiceBackend& b) { b.remapHost(moved, kU, kA, kB); });
    const Reach before = w().reach();
    EXPECT_EQ(before, (Reach{s().to(kA, "a.img"), s().to(kB, "c.img")})) << Show(before);

    w().loseEverything();
    EXPECT_EQ(w().reach(), Reach{});
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().reach(), before) << Show(w().reach());
    EXPECT_EQ(w().served(kU), std::set<std::string>{s().path("c.img")});
    loginsAgree({kA, kB});
}

// ---- stopped dead at each change ----

struct CrashCase {
    const char* name;
    // On a target whose LUN 1 (a.img) is granted to A by an answered call.
    std::function<void(Stage&, ServiceBackend&)> request;
    // What the request leaves when it answers.
    std::function<Reach(Stage&)> answered;
    // It only adds grants (a map): killed once it returned, before its call
    // ended, its grant is withdrawn (the map never answered).
    bool onlyGrants;
    // Between that call and the request, if anything.
    std::function<void(Stage&)> before = nullptr;
};

void PrintTo(const Driver& d, std::ostream* os) {
    *os << d.name;
}
void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

// One step of a sweep: the request stopped before its change `n` (right
// after it: `after`; or at its end). Answers what broke a promise, empty
// when nothing did; `answered`: the request answered before it got there,
// or the world cannot stop it after a change.
std::string SweepStep(const Driver& driver, const CrashCase& c, int n, bool after, bool& answered) {
    std::string problems;
    const auto expect = [&](bool holds, const std::string& what, const Reach& seen) {
        if (!holds)
            problems += what + ":\n" + Show(seen);
    };
    Stage s(driver);
    if (!s.w().problem().empty())
        return "setup: " + s.w().problem();
    if (after && !s.w().stopsAfterAChange()) {
        answered = true;
        return problems;
    }
    s.call([&](ServiceBackend& b) { s.exportTo(b, kT, "a.img", kA); });
    const Reach granted = s.w().reach();
    if (granted != Reach{s.to(kA, "a.img")})
        return "setup: the export reaches\n" + Show(granted);
    s.path("c.img");  // made here: a crashing request may run in a process of its own
    if (c.before)
        c.before(s);
    std::string why;
    const Outcome o = s.w().crashAt(
        n, [&](ServiceBackend& b) { c.request(s, b); }, &why, after);
    if (o == Outcome::Refused)
        return "refused: " + why;
    const Reach done = c.answered(s);
    if (o == Outcome::Answered) {
        answered = true;
        expect(s.w().reach() == done, "answered, it leaves", s.w().reach());
        return problems;
    }
    s.call([](ServiceBackend&) {});
    const Reach settled = s.w().reach();
    if (n != World::kAtEnd) {
        expect(Within(settled, granted), "after the next service start", settled);
    } else if (c.onlyGrants) {
        // The request returned, but its call did not end: the grant is
        // withdrawn.
        expect(settled == granted, "after the next service start", settled);
    } else {
        Reach either = granted;
        either.insert(done.begin(), done.end());
        expect(Within(settled, either), "after the next service start", settled);
    }
    if (std::string logins = s.w().loginsDisagree({kA, kB}); !logins.empty())
        problems += "logins: " + logins;
    if (Refusal([&] { s.call([&](ServiceBackend& b) { c.request(s, b); }); }) != 0)
        return problems + "made again, refused: " + lastRefusal + "\n";
    expect(s.w().reach() == done, "made again", s.w().reach());
    s.w().loseEverything();
    s.call([](ServiceBackend&) {});
    expect(s.w().reach() == done, "restored", s.w().reach());
    if (!problems.empty())
        problems = (after ? "stopped right after " : "stopped before ") + why + "\n" + problems;
    return problems;
}

// Every change point of the request (its call's service start included),
// from the first until the request answers, and its end: after the crash,
// the next call's service start leaves no access beyond what answered
// requests granted, the request made again answers with what it gives
// uncrashed, and a restore brings back just that.
class EngineCrash : public testing::TestWithParam<std::tuple<Driver, CrashCase>> {};

TEST_P(EngineCrash, NoAccessBeyondWhatAnsweredRequestsGranted) {
    const Driver& driver = std::get<0>(GetParam());
    const CrashCase& c = std::get<1>(GetParam());
    constexpr int kMaxChanges = 80;  // far beyond any request here
    std::string problems;
    int changes = -1;
    for (const bool after : {false, true}) {
        int end = -1;
        for (int n = 1; n <= kMaxChanges; n = end < 0 ? n + 1 : World::kAtEnd) {
            if (after && n == World::kAtEnd)
                break;  // swept once
            bool answered = false;
            const std::string step = SweepStep(driver, c, n, after, answered);
            if (!step.empty())
                problems += (n == World::kAtEnd
                                 ? std::string("at its end")
                                 : (after ? "after change " : "at change ") + std::to_string(n)) +
                            ": " + step;
            if (step.rfind("setup", 0) == 0 || n == World::kAtEnd)
                break;
            if (answered)
                end = n - 1;
        }
        if (!after)
            changes = end;
    }
    RecordProperty("changes", changes);
    EXPECT_GT(changes, 0) << "the request changed nothing, or the sweep did not end";
    const char* fault = KnownFaultOf(driver.name, c.name);
    if (fault == nullptr || problems.find(": setup") != std::string::npos) {
        EXPECT_EQ(problems, "");
    } else if (!problems.empty()) {
        GTEST_SKIP() << "known fault of " << driver.name << ": " << fault << "\n" << problems;
    } else {
        ADD_FAILURE() << "the known fault no longer shows; remove it from kKnownFaults: " << fault;
    }
}

// A new snapshot's export: target, LUN, grant. Made again after a kill,
// the target may be there already, recorded as ours.
void NewExport(Stage& s, ServiceBackend& b) {
    try {
        b.addTarget(kU, "");
    } catch (const engine::Failure& f) {
        if (f.code() != ksso::scsitarget::kExists)
            throw;
    }
    s.lunFor(b, kU, "c.img", kA);
}

// The answered grants the requests start from: see the fixture above.
Reach AOnly(Stage& s) {
    return Reach{s.to(kA, "a.img")};
}

const CrashCase kCrashCases[] = {
    {"MapForASecondHost", [](Stage&, ServiceBackend& b) { b.mapHost(1, kT, kB); },
     [](Stage& s) {
         return Reach{s.to(kA, "a.img"), s.to(kB, "a.img")};
     },
     true},
    {"Remap", [](Stage&, ServiceBackend& b) { b.remapHost(1, kT, kA, kB); },
     [](Stage& s) { return Reach{s.to(kB, "a.img")}; }, false},
    {"UnmapRoad", [](Stage&, ServiceBackend& b) { Stage::unmapRoad(b, kT, 1, kA); },
     [](Stage&) { return Reach{}; }, false},
    {"NewExport", NewExport,
     [](Stage& s) {
         return Reach{s.to(kA, "a.img"), s.to(kA, "c.img")};
     },
     true},
    // The service start restoring what the service lost.
    {"Restore", [](Stage&, ServiceBackend&) {}, AOnly, false,
     [](Stage& s) { s.w().loseEverything(); }},
};

INSTANTIATE_TEST_SUITE_P(Drivers, EngineCrash,
                         testing::Combine(testing::ValuesIn(kDrivers),
                                          testing::ValuesIn(kCrashCases)),
                         [](const testing::TestParamInfo<std::tuple<Driver, CrashCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- what an administrator made ----

// Another target: nothing of ours is added to it, nothing of it deleted.
TEST_P(Engine, AForeignTargetIsNeitherGrantedInNorDeleted) {
    s().call([&](ServiceBackend& b) { s().exportTo(b, kT, "a.img", kA); });
    w().foreignTarget(kForeign, s().path("f.img"), kAdmin);
    const Reach before = w().reach();
    ASSERT_EQ(before, (Reach{s().to(kA, "a.img"), s().to(kAdmin, "f.img")}));

    struct Attempt {
        const char* what;
        std::function<void(ServiceBackend&)> request;
        bool mustBeRefused;
    };
    const Attempt attempts[] = {
        {"a LUN", [&](ServiceBackend& b) { s().lunFor(b, kForeign, "b.img", kB); }, true},
        {"a grant", [&](ServiceBackend& b) { b.mapHost(1, kForeign, kB); }, true},
        {"a remap", [&](ServiceBackend& b) { b.remapHost(1, kForeign, kAdmin, kB); }, true},
        {"its LUN deleted", [&](ServiceBackend& b) { b.deleteLun(kForeign, 1); }, false},
        {"it deleted", [&](ServiceBackend& b) { b.deleteTarget(kForeign); }, false},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        const int refused = Refusal([&] { s().call(a.request); });
        if (a.mustBeRefused) {
            EXPECT_NE(refused, 0);
        }
        EXPECT_TRUE(w().targetExists(kForeign));
        EXPECT_EQ(w().served(kForeign), std::set<std::string>{s().path("f.img")});
        EXPECT_EQ(w().reach(), before) << Show(w().reach());
    }
    loginsAgree({kA, kB, kAdmin});
}

// A LUN added into our target by hand, with access to it: the target is
// not added to; its unmap takes our LUN and grant and leaves the target
// with the administrator's LUN. Access to that LUN stays where the service
// can give it without reaching ours (per LUN); on tgt the name bound by
// hand reached our LUN too, and is withdrawn.
TEST_P(Engine, ATargetHoldingAHandMadeLunLosesOnlyOurs) {
    int lun = 0;
    s().call([&](ServiceBackend& b) { lun = s().exportTo(b, kT, "a.img", kA); });
    w().handLun(kT, s().path("h.img"), kAdmin);
    EXPECT_NE(
        Refusal([&] { s().call([&](ServiceBackend& b) { s().lunFor(b, kT, "b.img", kB); }); }), 0);
    EXPECT_NE(Refusal([&] { s().call([&](ServiceBackend& b) { b.mapHost(lun, kT, kB); }); }), 0);
    EXPECT_EQ(w().reach().count(s().to(kB, "a.img")) + w().reach().count(s().to(kB, "b.img")), 0u)
        << Show(w().reach());

    ASSERT_EQ(
        Refusal([&] { s().call([&](ServiceBackend& b) { Stage::unmapRoad(b, kT, lun, kA); }); }), 0)
        << lastRefusal;
    EXPECT_TRUE(w().targetExists(kT));
    EXPECT_EQ(w().served(kT), std::set<std::string>{s().path("h.img")});
    const Reach left = w().masksPerLun() ? Reach{s().to(kAdmin, "h.img")} : Reach{};
    EXPECT_EQ(w().reach(), left) << Show(w().reach());
    loginsAgree({kA, kAdmin});

    // A later call leaves it so; after the service lost everything, nothing
    // of it is ours to restore.
    s().call([](ServiceBackend&) {});
    EXPECT_EQ(w().served(kT), std::set<std::string>{s().path("h.img")});
    EXPECT_EQ(w().reach(), left) << Show(w().reach());
    w().loseEverything();
    s().call([](ServiceBackend&) {});
    EXPECT_FALSE(w().targetExists(kT));
}

// Our LUN given by hand to an initiator no request granted it to: the next
// request on the target withdraws that access and keeps the granted.
TEST_P(Engine, AccessBoundByHandToOurLunIsWithdrawn) {
    int lun = 0;
    s().call([&](ServiceBackend& b) { lun = s().exportTo(b, kT, "a.img", kA); });
    w().handGrant(kT, lun, kIntruder);
    ASSERT_EQ(w().reach().count(s().to(kIntruder, "a.img")), 1u);
    const auto mapForB = [&] {
        return Refusal([&] { s().call([&](ServiceBackend& b) { b.mapHost(lun, kT, kB); }); });
    };
    int refused = mapForB();
    EXPECT_EQ(w().reach().count(s().to(kIntruder, "a.img")), 0u) << Show(w().reach());
    if (faultShows(refused != 0))
        refused = mapForB();
    EXPECT_EQ(refused, 0) << lastRefusal;
    EXPECT_EQ(w().reach(), (Reach{s().to(kA, "a.img"), s().to(kB, "a.img")})) << Show(w().reach());
    loginsAgree({kA, kB, kIntruder});
    s().call([&](ServiceBackend& b) {
        b.unmapHost(lun, kT, kB);
        Stage::unmapRoad(b, kT, lun, kA);
    });
    EXPECT_EQ(w().reach(), Reach{}) << Show(w().reach());
    EXPECT_FALSE(w().targetExists(kT));
    endOfTest();
}

// ---- CHAP ----

std::string Account(int n, const std::string& iqn, const std::string& user,
                    const std::string& secret) {
    return "[client " + std::to_string(n) + "]\ninitiator_iqn = " + iqn + "\nuser = " + user +
           "\nsecret = " + secret + "\n";
}

// A grant demands the account chap.ini gives its initiator, with its
// secret; a remap moves it, a restore brings it back, an unmap takes it.
TEST_P(Engine, AChapGrantCarriesItsAccount) {
    const std::string secretA = "engine-a-secret-0123";
    const std::string secretB = "engine-b-secret-4567";
    w().setChap(Account(1, kA, "engine-a", secretA) + Account(2, kB, "engine-b", secretB));
    const auto expectAccount = [&](const std::string& initiator, const std::string& user,
                                   const std::string& secret, const char* when) {
        SCOPED_TRACE(when);
        bool holds = false;
        EXPECT_EQ(w().account(kT, initiator, secret, &holds), user);
        if (!user.empty()) {
            EXPECT_TRUE(holds) << "the secret of " << user;
        }
    };
    int lun = 0;
    s().call([&](ServiceBackend& b) { lun = s().exportTo(b, kT, "a.img", kA); });
    expectAccount(kA, "engine-a", secretA, "granted");
    bool wrongHolds = true;
    w().account(kT, kA, "engine-a-secret-0124", &wrongHolds);
    EXPECT_FALSE(wrongHolds) << "another secret admits";
    EXPECT_EQ(w().reach(), Reach{s().to(kA, "a.img")});

    // Both services demand CHAP of a whole target (tgt) or portal group (the
    // kernel): an initiator without an account is not granted beside one with.
    EXPECT_NE(Refusal([&] { s().call([&](ServiceBackend& b) { b.mapHost(lun, kT, kIntruder); }); }),
              0);
    EXPECT_EQ(w().reach(), Reach{s().to(kA, "a.img")});

    s().call([&](ServiceBackend& b) { b.remapHost(lun, kT, kA, kB); });
    expectAccount(kB, "engine-b", secretB, "remapped");
    expectAccount(kA, "", "", "remapped away");
    EXPECT_EQ(w().reach(), Reach{s().to(kB, "a.img")});

    w().loseEverything();
    s().call([](ServiceBackend&) {});
    expectAccount(kB, "engine-b", secretB, "restored");

    s().call([&](ServiceBackend& b) { b.unmapHost(lun, kT, kB); });
    expectAccount(kB, "", "", "unmapped");
    EXPECT_EQ(w().reach(), Reach{});
}

}  // namespace
