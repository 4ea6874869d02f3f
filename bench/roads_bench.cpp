// The plug-in's own CPU per snapshot on each road of map and unmap, over the
// recording fakes, for requests of 1 to 1,000 records. The per-snapshot
// figure must stay flat as the request grows; the fitted O(N) line and its
// RMS say how well a straight line explains the totals.
#include <benchmark/benchmark.h>

#include <memory>

#include "BenchMain.h"
#include "RoadScene.h"

namespace {

using bench::Kind;
using bench::Road;
using bench::RoadScene;

void BM_Road(benchmark::State& state, Road road, Kind kind) {
    const int n = static_cast<int>(state.range(0));
    std::unique_ptr<RoadScene> scene;
    int result = 0;
    for (auto _ : state) {
        // Building and freeing the records and the fakes' recordings is the
        // host's cost, not the plug-in's.
        state.PauseTiming();
        scene.reset();
        scene = RoadScene::Make(road, kind, n);
        state.ResumeTiming();
        result = scene->run();
        benchmark::DoNotOptimize(result);
    }
    if (result != 0 || !scene->succeeded()) {
        state.SkipWithError("the request failed: the figure would not be a road's cost");
        return;
    }
    state.SetComplexityN(n);
    state.counters["per_snapshot"] = benchmark::Counter(
        n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(10)
        ->Range(1, 1000)
        ->Complexity(benchmark::oN)
        ->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Road, map_hardware, Road::Map, Kind::Hardware)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, map_pseudoblock, Road::Map, Kind::PseudoBlock)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, map_devsnap, Road::Map, Kind::DevSnap)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, remap_devsnap, Road::Remap, Kind::DevSnap)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, unmap_hardware, Road::Unmap, Kind::Hardware)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, discover_hardware, Road::Discover, Kind::Hardware)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Road, release_hardware, Road::Release, Kind::Hardware)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv);
}
