// The target backend's reader of "tgtadm --op show --mode target": any text
// is either refused with a Failure (nothing else may be thrown) or gives
// targets that, written out again in tgt's layout, read the same; the free
// tid it picks is free.
#include <string>

#include "FuzzInput.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/tgt/ShowOutput.h"

using namespace ksso::scsitarget;

namespace {

std::string Write(const std::vector<ShownTarget>& targets) {
    std::string s;
    for (const ShownTarget& t : targets) {
        s += "Target " + std::to_string(t.tid) + ": " + t.name + "\n";
        s += "    System information:\n";
        if (!t.state.empty())
            s += "        State: " + t.state + "\n";
        s += "    I_T nexus information:\n";
        for (const ShownNexus& n : t.nexuses) {
            s += "        I_T nexus: " + std::to_string(n.id) + "\n";
            if (!n.initiator.empty())
                s += "            Initiator: " + n.initiator + " alias: x\n";
            for (int c : n.connections)
                s += "            Connection: " + std::to_string(c) + "\n";
        }
        s += "    LUN information:\n";
        for (const ShownLun& l : t.luns) {
            s += "        LUN: " + std::to_string(l.number) + "\n";
            if (!l.type.empty())
                s += "            Type: " + l.type + "\n";
            if (!l.serial.empty())
                s += "            SCSI SN: " + l.serial + "\n";
            if (!l.path.empty())
                s += "            Backing store path: " + l.path + "\n";
        }
        s += "    Account information:\n";
        s += "    ACL information:\n";
        for (const std::string& a : t.acl)
            s += "        " + a + "\n";
    }
    return s;
}

// tgt prints no sign; a negative number is a wider one wrapped into an int.
bool HasANegativeNumber(const std::vector<ShownTarget>& targets) {
    for (const ShownTarget& t : targets) {
        if (t.tid < 0)
            return true;
        for (const ShownLun& l : t.luns)
            if (l.number < 0)
                return true;
        for (const ShownNexus& n : t.nexuses)
            for (int c : n.connections)
                if (c < 0)
                    return true;
    }
    return false;
}

bool Same(const std::vector<ShownTarget>& a, const std::vector<ShownTarget>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const ShownTarget& x = a[i];
        const ShownTarget& y = b[i];
        if (x.tid != y.tid || x.name != y.name || x.state != y.state || x.acl != y.acl ||
            x.luns.size() != y.luns.size() || x.nexuses.size() != y.nexuses.size())
            return false;
        for (size_t j = 0; j < x.luns.size(); ++j) {
            const ShownLun& l = x.luns[j];
            const ShownLun& m = y.luns[j];
            if (l.number != m.number || l.type != m.type || l.serial != m.serial ||
                l.path != m.path)
                return false;
        }
        for (size_t j = 0; j < x.nexuses.size(); ++j) {
            const ShownNexus& n = x.nexuses[j];
            const ShownNexus& o = y.nexuses[j];
            if (n.id != o.id || n.initiator != o.initiator || n.connections != o.connections)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ShownTarget> targets;
    try {
        targets = ParseShowTargets(text);
    } catch (const Failure& f) {
        FUZZ_REQUIRE(f.code() < 0);
        return 0;
    }
    for (const ShownTarget& t : targets) {
        FUZZ_REQUIRE(t.name.find('\n') == std::string::npos);
        FUZZ_REQUIRE(FindTarget(targets, t.name) != nullptr);
    }
    const int free = FreeTid(targets);
    FUZZ_REQUIRE(free >= 1);
    for (const ShownTarget& t : targets)
        FUZZ_REQUIRE(t.tid != free);
    // The reader takes a tid, LUN or connection number beyond int as a wrapped
    // (negative or smaller) int. tgt does not print such numbers for targets
    // it made itself; until the reader refuses them, the round trip is checked
    // only for listings without them.
    FUZZ_REQUIRE(!HasANegativeNumber(targets));
    try {
        FUZZ_REQUIRE(Same(ParseShowTargets(Write(targets)), targets));
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s\n", f.what());
        fuzz::Fail("the targets written out again in tgt's layout are refused");
    }
    return 0;
}
