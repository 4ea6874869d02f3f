// ksso-host's snapshot-set file: any text is either refused with an error
// that names the file, leaving the set as it was, or gives a set that, written
// out again, reads back to the same text.
#include <string>

#include "FuzzInput.h"
#include "SnapshotSet.h"

using namespace ksso::harness;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SnapshotSet set;
    set.request.serviceNumber = 42;  // shows whether a refused file changed the set
    set.snapshots.resize(1);
    const std::string before = SerializeSnapshotSet(set);
    std::string error;
    if (!ParseSnapshotSet(text, "set.json", set, error)) {
        FUZZ_REQUIRE(error.find("set.json") != std::string::npos);
        FUZZ_REQUIRE(SerializeSnapshotSet(set) == before);
        return 0;
    }
    FUZZ_REQUIRE(set.snapshots.size() <= kMaxSnapshots);
    const std::string written = SerializeSnapshotSet(set);
    SnapshotSet again;
    std::string againError;
    FUZZ_REQUIRE(ParseSnapshotSet(written, "set.json", again, againError));
    FUZZ_REQUIRE(SerializeSnapshotSet(again) == written);
    return 0;
}
