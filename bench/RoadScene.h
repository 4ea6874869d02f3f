// A request of n snapshot records, set up over the fakes the way a host hands
// it to the plug-in for one road, ready to be timed.
#pragma once

#include <memory>

#include "FakeWorld.h"

namespace bench {

enum class Road { Map, Remap, Unmap, Discover, Release };
enum class Kind { Hardware, PseudoBlock, DevSnap };

class RoadScene {
public:
    // Resets every fake first: what an earlier scene left must not be timed.
    static std::unique_ptr<RoadScene> Make(Road road, Kind kind, int n);
    RoadScene(const RoadScene&) = delete;
    RoadScene& operator=(const RoadScene&) = delete;

    // Calls the road's entry point once; its result.
    int run();
    // True when every record ended with the status of a successful road, so
    // that no figure comes from a request that failed early.
    bool succeeded();

private:
    RoadScene(Road road, Kind kind, int n);

    Road road_;
    fakes::Request request_;
    fakes::FakeOSUtil os_;
};

}  // namespace bench
