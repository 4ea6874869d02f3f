// Only developer snapshots can move a grant; the other mappers refuse.
#include "mapper_test_support.h"

using namespace fakes;
using namespace mapper_test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Calls reMapLUNs on connected hardware and pseudo-block mappers and expects -1, a single message
// on the first record, and no service call or record write.
class RemapRefusalTest : public FakeWorldTest, public testing::WithParamInterface<Kind> {};

TEST_P(RemapRefusalTest, RefusesAnyRequestAndTouchesNothing) {
    // Zero shows that the refusal does not depend on there being records to move.
    for (int count : {0, 2}) {
        Request req(2);
        WireHosts(req);
        GiveLun(req[0], "iqn.2026-12.com.example.scsiserver:t0", "1|S|" + kClientIQN);
        SetStatus(req, KSSO::SnapMapped);
        // MakeMapper clears the calls made while connecting, so the empty call list below speaks
        // for reMapLUNs alone.
        auto mapper = MakeMapper(GetParam(), &req[0], true);

        EXPECT_EQ(mapper->reMapLUNs(req.data(), count), -1) << count;

        EXPECT_THAT(req[0].logs,
                    ElementsAre(LogLine{2, "reMapLUNs",
                                        "Remap is only supported for Developer Snapshots."}));
        EXPECT_THAT(Service().calls, IsEmpty());
        for (int i = 0; i < 2; ++i) {
            EXPECT_THAT(req[i].statusWrites, IsEmpty());
            EXPECT_THAT(req[i].metadataWrites, IsEmpty());
        }
        EXPECT_THAT(req[1].calls, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Mappers, RemapRefusalTest,
                         testing::Values(Kind::Hardware, Kind::PseudoBlock), PrintKind);

}  // namespace
