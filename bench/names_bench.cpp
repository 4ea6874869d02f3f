// GUIDs and the three target-name forms. The generator is seeded on the
// first draw of the process; that one call is timed on its own before the
// benchmarks run and shown in the report's context.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BenchMain.h"
#include "KSSnapSCSIServerUtils.h"
#include "NameSnap.h"

namespace {

void BM_GenerateGUID(benchmark::State& state) {
    std::string guid;
    for (auto _ : state) {
        GenerateGUID(guid);
        benchmark::DoNotOptimize(guid.data());
    }
}
BENCHMARK(BM_GenerateGUID);

void BM_TargetIdForDevice(benchmark::State& state) {
    const std::string device = "Snap_A-01";
    std::string name;
    for (auto _ : state) {
        GetScsiTargetIdForDevice(device, name);
        benchmark::DoNotOptimize(name.data());
    }
}
BENCHMARK(BM_TargetIdForDevice);

void BM_TargetIdForSnapDevice(benchmark::State& state, bool multiTarget) {
    bench::NameSnap snap(multiTarget, 7, 42);
    std::string name;
    for (auto _ : state) {
        GetScsiTargetIdForSnapDevice(&snap, name);
        benchmark::DoNotOptimize(name.data());
    }
}
BENCHMARK_CAPTURE(BM_TargetIdForSnapDevice, unflagged, false);
BENCHMARK_CAPTURE(BM_TargetIdForSnapDevice, flagged, true);

void BM_TargetIdForDevSnap(benchmark::State& state) {
    std::string name;
    for (auto _ : state) {
        GetScsiTargetIdForDevSnap(name);
        benchmark::DoNotOptimize(name.data());
    }
}
BENCHMARK(BM_TargetIdForDevSnap);

// Nanoseconds of one GenerateGUID call.
long long TimeOneGUID() {
    std::string guid;
    const auto start = std::chrono::steady_clock::now();
    GenerateGUID(guid);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing before this line draws a GUID: the first call creates and seeds
    // the generator.
    const long long first = TimeOneGUID();
    const long long second = TimeOneGUID();
    benchmark::AddCustomContext("first GenerateGUID (ns)", std::to_string(first));
    benchmark::AddCustomContext("second GenerateGUID (ns)", std::to_string(second));
    return RunBenchmarks(argc, argv);
}
