// The Latin-1 conversions every rule file record goes through, beside a plain
// unit-by-unit loop, so that a change that loses the vectorised path shows.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/WideString.h"

namespace {

using vel::wstr;

wstr sampleText(size_t units) {
    wstr text;
    const wstr line = u"example.org\n1@2@64@0@0@@caf\u00e9 \u20ac$\n";
    while (text.size() < units) text += line;
    text.resize(units);
    return text;
}

void BM_narrowInto(benchmark::State& state) {
    const wstr text = sampleText(static_cast<size_t>(state.range(0)));
    std::string out(text.size(), '\0');
    for (auto _ : state) {
        vel::narrowInto(text, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()) * 2);
}

void BM_narrowPlainLoop(benchmark::State& state) {
    const wstr text = sampleText(static_cast<size_t>(state.range(0)));
    std::string out(text.size(), '\0');
    for (auto _ : state) {
        for (size_t i = 0; i < text.size(); ++i) {
            out[i] = text[i] > 0xFF ? '?' : static_cast<char>(text[i]);
            benchmark::ClobberMemory();  // one unit at a time, as a naive loop would run
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()) * 2);
}

void BM_widenInto(benchmark::State& state) {
    const std::string bytes = vel::narrow(sampleText(static_cast<size_t>(state.range(0))));
    wstr out;
    for (auto _ : state) {
        vel::widenInto(bytes, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_widenPlainLoop(benchmark::State& state) {
    const std::string bytes = vel::narrow(sampleText(static_cast<size_t>(state.range(0))));
    wstr out(bytes.size(), u'\0');
    for (auto _ : state) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            out[i] = static_cast<unsigned char>(bytes[i]);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// One short key, one record of a rule file, one whole 32 KiB load piece.
BENCHMARK(BM_narrowInto)->Arg(24)->Arg(256)->Arg(32768);
BENCHMARK(BM_narrowPlainLoop)->Arg(256)->Arg(32768);
BENCHMARK(BM_widenInto)->Arg(24)->Arg(256)->Arg(32768);
BENCHMARK(BM_widenPlainLoop)->Arg(256)->Arg(32768);

}  // namespace

BENCHMARK_MAIN();
