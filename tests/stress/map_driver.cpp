// One host process for the tests that run several at once against one tgtd:
// loads the plug-in and maps or unmaps developer snapshots on the target
// side, then prints the result and every record's status and metadata.
//   stress_map_driver PLUGIN map   MOUNT_HOST_ID UUID...
//   stress_map_driver PLUGIN unmap MOUNT_HOST_ID UUID=TARGET=LUNPROPS...
// Output: "result N", then per record "record UUID STATUS TARGET LUNPROPS".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeOSUtil.h"
#include "FakeSnapInfo.h"
#include "StressSupport.h"

namespace {

constexpr int kTargetSide = 1 << 5;
constexpr int kDevSnapSubclient = 12;

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PLUGIN map|unmap MOUNT_HOST_ID RECORD...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    const int mountHost = std::atoi(argv[3]);
    std::vector<std::unique_ptr<fakes::FakeSnapInfo>> records;
    std::vector<KSSO::SnapInfo*> ptrs;
    for (int i = 4; i < argc; ++i) {
        const std::vector<std::string> f = Split(argv[i], '=');
        records.push_back(std::make_unique<fakes::FakeSnapInfo>("snap" + std::to_string(i - 4)));
        fakes::FakeSnapInfo& r = *records.back();
        r.uuid = f[0];
        r.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = 7;
        if (f.size() == 3) {
            r.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = f[1];
            r.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = f[2];
        }
        ptrs.push_back(&r);
    }
    ptrs.push_back(nullptr);
    fakes::FakeSnapInfo& first = *records.front();
    first.values[KSSO::GET_VALUE_VOLUME_FLAGS] = kTargetSide;
    first.values[KSSO::GET_VALUE_SUBCLINET_ID] = kDevSnapSubclient;
    first.values[KSSO::GET_VALUE_MOUNT_HOST_ID] = mountHost;

    stress::LoadedPlugin plugin(argv[1]);
    if (!plugin.loaded()) {
        std::fprintf(stderr, "%s\n", plugin.error().c_str());
        return 2;
    }
    fakes::FakeOSUtil os;
    const short count = static_cast<short>(records.size());
    const int result = mode == "map" ? plugin.mapSnaps(ptrs.data(), count, &os)
                                     : plugin.unmapSnaps(ptrs.data(), count, &os);
    std::printf("result %d\n", result);
    for (const auto& r : records) {
        std::printf("record %s %d %s %s\n", r->uuid.c_str(), r->status,
                    r->metadata[KSSO::SM_MDT_SCSI_TARGET_IQN].c_str(),
                    r->metadata[KSSO::SM_MDT_SCSI_LUN_PROP].c_str());
    }
    for (const fakes::LogLine& l : first.logs) {
        if (l.level >= 2)
            std::fprintf(stderr, "%d %s %s\n", l.level, l.function.c_str(), l.text.c_str());
    }
    return 0;
}
