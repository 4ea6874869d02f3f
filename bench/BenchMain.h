// The shared main of the benchmark programs.
#pragma once

// Runs the registered benchmarks with the console report on standard output.
// What the plug-in writes to std::cout (the service start line of every
// target-side call) is discarded, so it neither mixes into the report nor
// adds a terminal write to the figures.
int RunBenchmarks(int argc, char** argv);
