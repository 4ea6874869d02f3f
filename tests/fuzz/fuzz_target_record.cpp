// The target backend's grant records, read back from files that may have been
// damaged: any text is either refused with a Failure or gives a record whose
// LUNs are in order, numbered 1 to 255, each granted at most once to an
// initiator, and which reads the same after being written out again.
#include <string>

#include "FuzzInput.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/TargetRecord.h"

using namespace ksso::scsitarget;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TargetRecord record;
    try {
        record = ParseRecord(text);
    } catch (const Failure& f) {
        FUZZ_REQUIRE(f.code() < 0);
        return 0;
    }
    FUZZ_REQUIRE(!record.name.empty());
    int last = 0;
    for (const LunRecord& l : record.luns) {
        FUZZ_REQUIRE(l.number > last && l.number <= 255);
        FUZZ_REQUIRE(!l.serial.empty() && !l.path.empty());
        last = l.number;
        for (size_t i = 0; i < l.grants.size(); ++i) {
            for (size_t j = i + 1; j < l.grants.size(); ++j)
                FUZZ_REQUIRE(l.grants[i] != l.grants[j]);
        }
    }
    const std::string written = FormatRecord(record);
    try {
        FUZZ_REQUIRE(FormatRecord(ParseRecord(written)) == written);
    } catch (const Failure&) {
        fuzz::Fail("the record written out again is refused");
    }
    return 0;
}
