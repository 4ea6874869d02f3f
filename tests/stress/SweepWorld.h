// A request as a host framework would send it down one road of the entry
// points, for one kind of snapshot: the records, the OS-utility object, and
// the configuration and service state the road needs to succeed.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FaultPlan.h"

namespace stress {

enum class Road { Map, Remap, Discover, UnmapTarget, Release };
enum class Kind { DevSnap, Hardware, PseudoBlock };

struct Scenario {
    Road road;
    Kind kind;
};
std::string Name(const Scenario& s);
inline void PrintTo(const Scenario& s, std::ostream* os) {
    *os << Name(s);
}

// Every road for every kind that has work to do there.
std::vector<Scenario> AllScenarios();

constexpr int kMountHostId = 21;
constexpr int kServerHostId = 7;
constexpr int kSubclientId = 12;
inline const std::string kClientIQN = "iqn.2026-12.com.example:mount-host";
inline const std::string kSourceIQN = "iqn.2026-12.com.example:source-host";

struct World {
    explicit World(const Scenario& scenario, int records = 2);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The entry point of the road; the fakes must have been reset before.
    int run();

    FaultyHost& operator[](size_t i) { return *records[i]; }
    std::vector<int> statuses() const;
    // Every message of every record, in record order.
    std::vector<std::string> messages() const;

    Scenario scenario;
    std::vector<std::unique_ptr<FaultyHost>> records;
    std::vector<KSSO::SnapInfo*> ptrs;  // null after the last record
    FaultyOSUtil os;
};

}  // namespace stress
