// The target backend's reader of the backing-store property string: any text
// is either refused with a Failure (nothing else may be thrown) or gives
// properties that, written out again, read the same.
#include <string>

#include "FuzzInput.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/PropertyString.h"

using namespace ksso::scsitarget;

namespace {

// The path last: only it may hold blanks, and its end cannot be taken for
// the start of another option there.
std::string Write(const BackingProps& p) {
    std::string s;
    auto add = [&s](const char* option, const std::string& value) {
        if (!value.empty())
            s += std::string(" -") + option + " " + value;
    };
    add("h", p.host);
    add("ti", p.targetIqn);
    add("ssid", p.snapUuid);
    add("devuuid", p.devUuid);
    add("sp", p.poolManaged ? "KsPM" : "");
    add("dtype", p.diskType);
    add("vtype", p.volumeDisk ? "disk" : "");
    add("path", p.path);
    return s;
}

bool Same(const BackingProps& a, const BackingProps& b) {
    return a.host == b.host && a.targetIqn == b.targetIqn && a.snapUuid == b.snapUuid &&
           a.path == b.path && a.devUuid == b.devUuid && a.diskType == b.diskType &&
           a.poolManaged == b.poolManaged && a.volumeDisk == b.volumeDisk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    BackingProps props;
    try {
        props = ParseBackingProps(text);
    } catch (const Failure& f) {
        FUZZ_REQUIRE(f.code() < 0 && *f.what() != '\0');
        return 0;
    }
    FUZZ_REQUIRE(!props.targetIqn.empty());
    FUZZ_REQUIRE(props.snapUuid.empty() != props.path.empty());
    for (const std::string* v : {&props.host, &props.targetIqn, &props.snapUuid, &props.devUuid})
        FUZZ_REQUIRE(v->find(' ') == std::string::npos);
    try {
        FUZZ_REQUIRE(Same(ParseBackingProps(Write(props)), props));
    } catch (const Failure&) {
        fuzz::Fail("the properties written out again are refused");
    }
    return 0;
}
