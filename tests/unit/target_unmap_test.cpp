// The target-side unmap of the three mappers: revoke the grant, delete the LUN,
// then the target; service failures mark the record and the request goes on.
#include <functional>
#include <tuple>

#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// The three mappers log under the same method name and differ only in the class, so one
// expectation built from the kind serves them all.
std::string Fn(Kind kind) {
    return std::string(ClassName(kind)) + "::unmapLUNs";
}

// Log texts are compared whole, so the small differences matter: Native writes ClientIQN as one
// word, and only PseudoBlock says unmap.
std::string NoClientMessage(Kind kind) {
    switch (kind) {
        case Kind::Native:
            return "Failed to find ClientIQN for map operation.";
        case Kind::Hardware:
            return "Failed to find Client IQN for map operation.";
        case Kind::PseudoBlock:
            return "Failed to find Client IQN for unmap operation.";
    }
    return "";
}

std::string Target(int record) {
    return "iqn.2026-12.com.example.scsiserver:t" + std::to_string(record);
}

// Record 0 has LUN 5 and record 1 has LUN 6. The literal numbers in the listings and fault
// messages below rest on this. No record has LUN 0, so a zero sent to the service can only stand
// for a missing number.
int Lun(int record) {
    return 5 + record;
}

// The journal of one record unmapped in full.
std::vector<std::string> Unmapped(const std::string& fn, int record) {
    // The order is part of the expectation: the listing comes between revoking the grant and
    // deleting the LUN, because it decides whether the LUN may still be deleted. The status is
    // written last, once the target is gone.
    const std::string t = Target(record), n = std::to_string(Lun(record));
    return {"svc.UnmapHost(" + t + "," + n + "," + kClientIQN + ")",
            Log(1, fn,
                "Unmapped LUN Num[" + n + "], Target[" + t + "], Client IQN[" + kClientIQN + "]."),
            "svc.ListLuns(llt, -h " + kHostName + " -llt -ti " + t + ")",
            "svc.DeleteLun(" + t + "," + n + ")",
            Log(1, fn, "Deleted LUN Num[" + n + "], Target[" + t + "]."),
            "svc.DeleteTarget(" + t + ")",
            Log(1, fn, "Deleted target[" + t + "]."),
            "snap" + std::to_string(record) + ".setSnapStatus(14)"};
}

// The service calls for one record whose serial is recorded. Without a serial there is no
// ListLuns.
const std::vector<std::string> kFullUnmap = {"UnmapHost", "ListLuns", "DeleteLun", "DeleteTarget"};

// Three records wait to be unmapped, each with its own target, LUN number and serial, so a call or
// message can be traced to its record.
class UnmapWorld : public FakeWorldTest {
protected:
    void SetUp() override {
        FakeWorldTest::SetUp();
        WireHosts(req);
        SetStatus(req, KSSO::SnapUnmapRequested);
        // The stored initiator is not the one whose grant is revoked.
        for (int i = 0; i < req.size(); ++i)
            GiveLun(req[i], Target(i),
                    std::to_string(Lun(i)) + "|S" + std::to_string(i) +
                        "|iqn.2026-12.com.example:earlier-host");
    }
    // Makes a connected mapper from the first record. A count below three leaves the remaining
    // records outside the request, which lets a test check that they stay untouched.
    int Unmap(Kind kind, int count) {
        return MakeMapper(kind, &req[0], true)->unmapLUNs(req.data(), count);
    }
    Request req{3};
};

class UnmapTest : public UnmapWorld, public testing::WithParamInterface<Kind> {};

TEST_P(UnmapTest, RevokesTheClientsGrantThenDeletesLunAndTarget) {
    const std::string fn = Fn(GetParam());
    ASSERT_EQ(Unmap(GetParam(), 2), 0);

    // The client is looked up once for the whole request, so its line appears once, ahead of the
    // first record.
    std::vector<std::string> expected = {Log(0, fn, "Client IQN[" + kClientIQN + "]")};
    // Each record is finished before the next begins; the steps of two records never interleave.
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> one = Unmapped(fn, i);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_THAT(Steps(fn), ElementsAreArray(expected));
    // The record keeps its target and LUN properties after the unmap, so the same unmap can be
    // sent again with the same data.
    EXPECT_THAT(req[0].metadataWrites, IsEmpty());
    EXPECT_EQ(req[2].status, KSSO::SnapUnmapRequested);
    ExpectStandardHeaders();
}

TEST_P(UnmapTest, NoClientIQNDoesNothing) {
    // Without this entry the mount host has no initiator name, and there is no grant that could be
    // revoked. Unlike a refused service call, this ends the request with 1.
    Config().clients.erase(kMountHostId);

    EXPECT_EQ(Unmap(GetParam(), 3), 1);

    EXPECT_EQ(req[0].logs.back(), (LogLine{2, Fn(GetParam()), NoClientMessage(GetParam())}));
    EXPECT_THAT(Service().calls, IsEmpty());
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(req[i].statusWrites, IsEmpty());
}

// Only the hardware mapper takes a record without a target for unmapped; the
// others send the empty name and let the service answer.
TEST_P(UnmapTest, RecordWithoutTargetIQN) {
    const std::string fn = Fn(GetParam());
    req[0].metadata.erase(KSSO::SM_MDT_SCSI_TARGET_IQN);
    const bool hardware = GetParam() == Kind::Hardware;
    // The fake refuses the first UnmapHost, the one with the empty target name. The second
    // record's call is answered normally.
    if (!hardware)
        Service().failCall("UnmapHost", 0);

    EXPECT_EQ(Unmap(GetParam(), 2), 0);

    if (hardware) {
        EXPECT_THAT(
            req[0].logs,
            Contains(LogLine{1, fn, "No target found in unmap operation. Unmap successful."}));
        // One set of calls for two records: the first record sent nothing, so call 0 already
        // belongs to the second.
        EXPECT_THAT(Service().ops(), ElementsAreArray(kFullUnmap));
        EXPECT_EQ(Service().calls.at(0).targetIqn, Target(1));
        EXPECT_THAT(Statuses(req), ElementsAre(14, 14, 15));
    } else {
        EXPECT_EQ(Service().calls.at(0).op, "UnmapHost");
        EXPECT_EQ(Service().calls.at(0).targetIqn, "");
        // 14 is SnapUnmapped and 15 is SnapUnmapRequested. The refused record stays requested, the
        // second is unmapped, and the third lies outside the count of two.
        EXPECT_THAT(Statuses(req), ElementsAre(15, 14, 15));
    }
}

TEST_P(UnmapTest, MissingLunPropertiesSendLunZero) {
    req[0].metadata.erase(KSSO::SM_MDT_SCSI_LUN_PROP);

    EXPECT_EQ(Unmap(GetParam(), 1), 0);

    EXPECT_EQ(Service().callsOf("UnmapHost").at(0).lunNum, 0);
    EXPECT_EQ(Service().callsOf("DeleteLun").at(0).lunNum, 0);
    EXPECT_EQ(req[0].status, KSSO::SnapUnmapped);
}

// An unmap sent again after it succeeded, once another mount host's map has
// given the number to a LUN of its own: that LUN is not deleted, and the
// target is left to the service, which keeps it for that host's grant.
TEST_P(UnmapTest, LunNumberTakenByAnotherLunIsNotDeleted) {
    const std::string fn = Fn(GetParam()), t = Target(0);
    // A listing line reads serial#initiator#number. Number 5 is this record's but carries S9, so
    // the LUN is foreign. S0 under number 6 does not change that: the line is picked by number,
    // and only then is its serial compared.
    Service().listings.push_back({"S9#iqn.2026-12.com.example:other-host#5", "S0#x#6"});

    EXPECT_EQ(Unmap(GetParam(), 1), 0);

    EXPECT_THAT(Service().ops(), ElementsAre("UnmapHost", "ListLuns", "DeleteTarget"));
    EXPECT_THAT(req[0].logs,
                Contains(LogLine{1, fn,
                                 "LUN Num[5] of Target[" + t +
                                     "] has serial [S9], not this snapshot's [S0]: this "
                                     "snapshot's LUN is gone already and another took its "
                                     "number, which is not deleted."}));
    // Leaving the foreign LUN alone counts as success, since this snapshot's own LUN no longer
    // exists.
    EXPECT_EQ(req[0].status, KSSO::SnapUnmapped);
}

// Without a recorded serial there is nothing to tell the LUNs apart by: the
// unmap goes as it always did, and so it does when the number is not listed
// or lists this snapshot's serial.
TEST_P(UnmapTest, LunDeletedWhenNothingSaysItIsAnother) {
    struct Case {
        std::string props;
        std::vector<std::string> listing;
        std::vector<std::string> ops;
    };
    // The first case has no serial, so the service is not even asked for a listing. In the second,
    // only number 6 is listed, which says nothing about LUN 5. The third shows that another host's
    // initiator does not make a LUN foreign when the serial matches. In the fourth, an unreadable
    // line is passed over and an empty initiator field is accepted.
    const Case cases[] = {
        {"5||", {"S9#h#5"}, {"UnmapHost", "DeleteLun", "DeleteTarget"}},
        {"5|S0|h", {"S9#h#6"}, kFullUnmap},
        {"5|S0|h", {"S0#iqn.2026-12.com.example:other-host#5"}, kFullUnmap},
        {"5|S0|h", {"not a listing line", "S0##5"}, kFullUnmap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.props);
        Service().calls.clear();
        // The first case never asks for its listing, which would otherwise stay queued ahead of
        // the next case's.
        Service().listings.clear();
        // The case before left the record unmapped.
        req[0].status = KSSO::SnapUnmapRequested;
        req[0].metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = c.props;
        Service().listings.push_back(c.listing);
        EXPECT_EQ(Unmap(GetParam(), 1), 0);
        EXPECT_THAT(Service().ops(), ElementsAreArray(c.ops));
        EXPECT_EQ(req[0].status, KSSO::SnapUnmapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Mappers, UnmapTest,
                         testing::Values(Kind::Native, Kind::Hardware, Kind::PseudoBlock),
                         PrintKind);

// Each step of the second of three records fails in turn.
struct UnmapFault {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // Takes the request because one fault lies in a record rather than in the service.
    std::function<void(Request&)> inject;
    std::string message;  // with the second record's LUN and target
    // The service calls made for the second record, up to and including the one that fails.
    std::vector<std::string> secondOps;
    // 0 for a refused service call; 1 when the record's own LUN details cannot be read, which ends
    // the request.
    int result;
};

// Must stand before kFaults: constants in one source file are initialised in order, and the
// messages there are built from this one.
const std::string kT1 = Target(1);

// failCall counts the calls of one operation from zero. The first record makes call 0 of each, so
// 1 hits the second record.
const UnmapFault kFaults[] = {
    {"RevokeGrant",
     [](Request&) { Service().failCall("UnmapHost", 1); },
     "Failed to unmap host for Lun Num[6], Target[" + kT1 + "], ClientIQN[" + kClientIQN + "]. " +
         kRefused + ".",
     {"UnmapHost"},
     0},
    {"DeleteLun",
     [](Request&) { Service().failCall("DeleteLun", 1); },
     "Failed to delete LUN Num[6], Target[" + kT1 + "]. " + kRefused + ".",
     {"UnmapHost", "ListLuns", "DeleteLun"},
     0},
    {"ListLuns",
     [](Request&) { Service().failCall("ListLuns", 1); },
     "Failed to list LUNs for target[" + kT1 + "]. " + kRefused +
         ". LUN Num[6] was not deleted: that it is still this snapshot's could not be checked; "
         "repeat the unmap.",
     {"UnmapHost", "ListLuns"},
     0},
    {"DeleteTarget", [](Request&) { Service().failCall("DeleteTarget", 1); },
     "Failed to delete target[" + kT1 + "]. " + kRefused + ".", kFullUnmap, 0},
    {"LunDetails", [](Request& r) { r[1].uuidAnswer = 1; }, "Failed to get LUN details.", {}, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UnmapFault.
void PrintTo(const UnmapFault& f, std::ostream* os) {
    *os << f.name;
}

class UnmapFaultTest : public UnmapWorld,
                       public testing::WithParamInterface<std::tuple<Kind, UnmapFault>> {};

TEST_P(UnmapFaultTest, MarksTheFailingRecord) {
    const Kind kind = std::get<0>(GetParam());
    const UnmapFault& f = std::get<1>(GetParam());
    f.inject(req);

    EXPECT_EQ(Unmap(kind, 3), f.result);

    // The message is looked for in the first record's log although the second record failed: the
    // mapper logs through the record it was made from.
    EXPECT_THAT(req[0].logs, Contains(LogLine{2, Fn(kind), f.message}));
    // A refused revoke gives 4 + 1 + 4 calls; unreadable LUN details give only the first record's
    // 4.
    std::vector<std::string> ops = kFullUnmap;
    ops.insert(ops.end(), f.secondOps.begin(), f.secondOps.end());
    if (f.result == 0) {
        // A failed service call never ends the request.
        ops.insert(ops.end(), kFullUnmap.begin(), kFullUnmap.end());
        EXPECT_THAT(req[1].statusWrites, ElementsAre(15));
        EXPECT_THAT(Statuses(req), ElementsAre(14, 15, 14));
    } else {
        // Here 15 is just the value from SetUp: the second record is not written, and the third is
        // never reached.
        EXPECT_THAT(req[1].statusWrites, IsEmpty());
        EXPECT_THAT(req[2].calls, IsEmpty());
        EXPECT_THAT(Statuses(req), ElementsAre(14, 15, 15));
    }
    EXPECT_THAT(Service().ops(), ElementsAreArray(ops));
}

// Three mappers and five faults make fifteen tests, named by class and fault so that each name is
// unique.
INSTANTIATE_TEST_SUITE_P(Steps, UnmapFaultTest,
                         testing::Combine(testing::Values(Kind::Native, Kind::Hardware,
                                                          Kind::PseudoBlock),
                                          testing::ValuesIn(kFaults)),
                         [](const testing::TestParamInfo<std::tuple<Kind, UnmapFault>>& i) {
                             return std::string(ClassName(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param).name;
                         });

}  // namespace
