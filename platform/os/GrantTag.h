// The tag by which a mount host tells its own LUN from the others in a target
// that several hosts share (tgt shows every LUN of a target to every admitted
// initiator). The storage host puts it in the device identifier of a LUN
// granted to exactly one initiator (VPD page 0x83, T10 designator); the
// mount host computes it from the name its session logged in with.
#pragma once

#include <cstdint>
#include <string>

namespace ksso {
namespace os {

inline std::string GrantTag(const std::string& initiator) {
    // FNV-1a, 64 bits: stable across builds and hosts, and short enough for
    // tgt's 36-character identifier.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : initiator) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char hex[] = "0123456789abcdef";
    std::string tag = "ksso-g-";
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += hex[(h >> shift) & 15];
    return tag;
}

}  // namespace os
}  // namespace ksso
