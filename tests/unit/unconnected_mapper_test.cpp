// Target-side operations of a mapper made without a service connection (as
// the mount-host roads make it): each refuses at its first step, with one
// message and its failure result, and touches neither the service nor the
// records. The records are complete, so without that refusal every operation
// would go on to a service request.
#include <functional>
#include <memory>
#include <string>

#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

const std::string kRefusal =
    "Refused: no SCSI target service connection (the mapper was made without one); nothing "
    "was sent. Use a connected mapper.";

struct Case {
    const char* name;
    Kind kind;
    std::string function;
    std::function<int(KSSnapSCSIServerSnapMapper&, Request&)> operation;
    int failure;
};

std::string Fn(Kind kind, const char* operation) {
    return std::string(ClassName(kind)) + "::" + operation;
}

int MapLUNs(KSSnapSCSIServerSnapMapper& m, Request& r) {
    return m.mapLUNs(r.data(), r.size());
}
int UnmapLUNs(KSSnapSCSIServerSnapMapper& m, Request& r) {
    return m.unmapLUNs(r.data(), r.size());
}

class UnconnectedMapperTest : public FakeWorldTest {};

TEST_F(UnconnectedMapperTest, TargetSideOperationsRefuseWithoutTouchingServiceOrRecords) {
    const Case cases[] = {
        {"developer-snapshot map", Kind::Native, Fn(Kind::Native, "mapLUNs"), MapLUNs, 1},
        {"hardware map", Kind::Hardware, Fn(Kind::Hardware, "mapLUNs"), MapLUNs, 1},
        {"pseudo-block map", Kind::PseudoBlock, Fn(Kind::PseudoBlock, "mapLUNs"), MapLUNs, 1},
        {"developer-snapshot remap", Kind::Native, "reMapLUNs",
         [](KSSnapSCSIServerSnapMapper& m, Request& r) { return m.reMapLUNs(r.data(), r.size()); },
         1},
        {"developer-snapshot unmap", Kind::Native, Fn(Kind::Native, "unmapLUNs"), UnmapLUNs, 1},
        {"hardware unmap", Kind::Hardware, Fn(Kind::Hardware, "unmapLUNs"), UnmapLUNs, 1},
        {"pseudo-block unmap", Kind::PseudoBlock, Fn(Kind::PseudoBlock, "unmapLUNs"), UnmapLUNs, 1},
        {"source lookup of a remap", Kind::Native, "findMappedIQN",
         [](KSSnapSCSIServerSnapMapper& m, Request&) {
             std::string lun = "1", target = SnapDeviceTarget(100), source = "stale";
             bool found = static_cast<KSSnapSCSIServerNativeSnapMapper&>(m).findMappedIQN(
                 lun, target, source);
             // Not found, and no source left over from before.
             return !found && source.empty() ? -1 : 0;
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAll();
        Request req(2);
        WireHosts(req);
        SetStatus(req, KSSO::SnapMapRequested);
        for (int i = 0; i < req.size(); ++i)
            GiveLun(req[i], SnapDeviceTarget(100 + i),
                    "1|S" + std::to_string(i) + "|" + kClientIQN);
        std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper = MakeMapper(c.kind, &req[0], false);

        EXPECT_EQ(c.operation(*mapper, req), c.failure);

        EXPECT_THAT(LogsOf(req[0], c.function), ElementsAre(LogLine{2, c.function, kRefusal}));
        EXPECT_EQ(Service().clientsCreated, 0);
        EXPECT_THAT(Service().calls, IsEmpty());
        for (int i = 0; i < req.size(); ++i) {
            EXPECT_THAT(req[i].statusWrites, IsEmpty());
            EXPECT_THAT(req[i].metadataWrites, IsEmpty());
        }
    }
}

}  // namespace
