// The cost of a check cycle over what it cannot avoid: the probes themselves.
//
// BM_CycleAgainstBareProbes/N checks N server documents on notes-sim and, in the same run,
// times a bare loop of the same probes (tick count, probe_server) with no database work; the
// counter "ratio" is cycle time / bare time. N runs from 100 to 10,000 (scripts/bench scale
// tabulates how a cycle grows); every N checks about 10,000 documents per iteration, so each
// size gets the same amount of work and the same exposure to the machine's load.
//
// BM_ResidentSizeOverCycles drives 1,000 cycles in this process (without the waits) and
// reports the growth of the resident size between the 10th and the 1,000th cycle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "farm.h"

namespace {

using bench::Farm;
using bench::resident_kib;
using bench::seconds_since;

constexpr int kLargeFarm = 10000;
constexpr int kSmallFarm = 100;

void BM_CycleAgainstBareProbes(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const int rounds = std::max(1, kLargeFarm / servers);
  Farm farm(servers, "bench.db");
  farm.cycle();  // warm: connections, page cache
  double cycle_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    double iteration_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      farm.cycle();
      iteration_seconds += seconds_since(start);
      start = std::chrono::steady_clock::now();
      farm.bare_probes();
      bare_seconds += seconds_since(start);
    }
    // The reported time is that of one cycle.
    state.SetIterationTime(iteration_seconds / rounds);
    cycle_seconds += iteration_seconds;
  }
  double cycles = static_cast<double>(state.iterations()) * rounds;
  state.counters["documents"] = servers;
  state.counters["cycle_ms"] = cycle_seconds * 1000 / cycles;
  state.counters["bare_ms"] = bare_seconds * 1000 / cycles;
  state.counters["ratio"] = cycle_seconds / bare_seconds;
  state.counters["us_per_server"] = cycle_seconds * 1e6 / (cycles * servers);
}
BENCHMARK(BM_CycleAgainstBareProbes)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(kLargeFarm)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_DatabaseWorkOnly(benchmark::State& state) {
  Farm farm(kLargeFarm, "bench.db", false);
  farm.cycle();
  for (auto _ : state) farm.cycle();
  state.counters["documents"] = kLargeFarm;
}
BENCHMARK(BM_DatabaseWorkOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ResidentSizeOverCycles(benchmark::State& state) {
  for (auto _ : state) {
    Farm farm(kSmallFarm, "memory.db");
    long after_10 = 0;
    for (int cycle = 1; cycle <= 1000; ++cycle) {
      farm.cycle();
      if (cycle == 10) after_10 = resident_kib();
    }
    long after_1000 = resident_kib();
    state.counters["documents"] = kSmallFarm;
    state.counters["rss_10_kib"] = static_cast<double>(after_10);
    state.counters["rss_1000_kib"] = static_cast<double>(after_1000);
    state.counters["growth_kib"] = static_cast<double>(after_1000 - after_10);
  }
}
BENCHMARK(BM_ResidentSizeOverCycles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
