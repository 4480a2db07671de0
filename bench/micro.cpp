// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the costs a run is made of: the temporary pool, the
// ROM-name test, the sort and the list line. They explain the whole-process
// figures of bench.py; they are not a target of their own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/romlist.h"
#include "support/temp_strings.h"

namespace {

std::vector<std::string> Names(int count) {
    const char* words[] = {"Quest", "Star", "Knight", "Racer", "Moon", "Harbor", "Pixel", "Cloud"};
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " " + std::to_string(i) + " (U).Smc");
    return names;
}

void BM_TempString(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TempString(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TempString)->Arg(0)->Arg(260)->Arg(2048);

void BM_IsRom(benchmark::State& state) {
    const std::vector<std::string> names = Names(1024);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(IsRom(names[i++ & 1023].c_str()));
}
BENCHMARK(BM_IsRom);

void BM_SortCatalogue(benchmark::State& state) {
    const std::vector<std::string> names = Names(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        ResetCatalogue();
        for (const std::string& name : names) AddToCatalogue(name.c_str(), name.size());
        state.ResumeTiming();
        SortCatalogue();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortCatalogue)->Arg(6000)->Arg(60000)->Unit(benchmark::kMillisecond);

void BM_ListLineOf(benchmark::State& state) {
    const std::vector<std::string> names = Names(1024);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ListLineOf(names[i++ & 1023].c_str()));
}
BENCHMARK(BM_ListLineOf);

}  // namespace

BENCHMARK_MAIN();
