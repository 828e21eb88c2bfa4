// The soak: 1,000 check cycles over 1,000 server documents on notes-sim, one after another in
// this process (without the waits between cycles), with the resident size after the 10th,
// the 100th and the last cycle. Every other cycle checks 16 servers at once (parallel_checks),
// so both ways of checking run under the sanitizers.
//
// scripts/soak runs it under AddressSanitizer and LeakSanitizer and fails on a leak or when
// the resident size grows by more than 1 MiB between the 10th and the last cycle. The
// environment variables SOAK_SERVERS and SOAK_CYCLES change the size (for a quick run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "farm.h"

namespace {

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

void BM_Soak(benchmark::State& state) {
  const int servers = setting("SOAK_SERVERS", 1000);
  const int cycles = setting("SOAK_CYCLES", 1000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bench::Farm farm(servers, "soak.db", bench::FarmOptions{true, 0, 0, "parallel_checks = 16\n"});
    long after_10 = -1;
    long after_100 = -1;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      farm.cycle(cycle % 2 == 0 ? 16 : 1);
      if (cycle == 10) after_10 = bench::resident_kib();
      if (cycle == 100) after_100 = bench::resident_kib();
      // Progress for a run of many minutes, on standard error beside the report.
      if (cycle % 100 == 0 || cycle == 10) {
        std::fprintf(stderr, "soak: cycle %d of %d, resident %ld KiB, %.0f s\n", cycle, cycles,
                     bench::resident_kib(), bench::seconds_since(start));
      }
    }
    long after_last = bench::resident_kib();
    state.counters["servers"] = servers;
    state.counters["cycles"] = cycles;
    state.counters["rss_10_kib"] = static_cast<double>(after_10);
    state.counters["rss_100_kib"] = static_cast<double>(after_100);
    state.counters["rss_last_kib"] = static_cast<double>(after_last);
    state.counters["growth_kib"] = static_cast<double>(after_last - after_10);
    state.counters["ms_per_cycle"] = bench::seconds_since(start) * 1000 / cycles;
    state.counters["notes_sim_exit"] = farm.stop_sim();
  }
}
BENCHMARK(BM_Soak)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
