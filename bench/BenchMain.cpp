/*
 * Parses the benchmark flags, then points std::cout at a buffer that swallows everything while the
 * reporter writes through a separate stream bound to the real one, and restores std::cout before
 * returning.
 */
#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <iostream>
#include <streambuf>

namespace {

class DiscardBuf : public std::streambuf {
protected:
    // not_eof never yields EOF, so std::cout sees no write failure.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    static DiscardBuf discard;
    // Takes the real buffer before the swap below; built afterwards, the report would be discarded
    // too.
    std::ostream report(std::cout.rdbuf());
    std::streambuf* const original = std::cout.rdbuf(&discard);

    // Colour only on a terminal, so that a saved report stays plain text.
    benchmark::ConsoleReporter console(isatty(STDOUT_FILENO)
                                           ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();

    std::cout.rdbuf(original);
    return 0;
}
