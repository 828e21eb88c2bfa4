// The soak: 1,000 check cycles over 1,000 server documents on notes-sim, one after another in
// this process (without the waits between cycles), with the resident size and the heap's
// bytes in use after the 10th, the 100th and the last cycle. Every other cycle checks 16
// servers at once (parallel_checks), so both ways of checking run under the sanitizers.
//
// scripts/soak runs it under AddressSanitizer and LeakSanitizer and fails on a leak, and in a
// plain build fails when the heap's bytes in use or the resident size grow by more than 1 MiB
// between the 10th and the last cycle. The heap's figure is the allocator's own count of the
// bytes handed out and not freed, summed over its arenas: a leak shows there byte for byte,
// while the resident size also holds what the allocator keeps of freed memory. The
// environment variables SOAK_SERVERS and SOAK_CYCLES change the size (for a quick run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "farm.h"

namespace {

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The resident size in KiB once the allocator has given back the freed memory it keeps:
// glibc keeps the pages of a cycle's freed blocks for the next cycle (2.4 to 3.0 MiB of its
// heap here with 0.45 MiB in use, moving from one cycle to the next), which is not growth.
long resident_after_trim_kib() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return bench::resident_kib();
}

// The heap's bytes in use, in KiB, or -1 where the allocator does not say (a sanitizer's
// allocator answers 0 through the same call).
long heap_in_use_kib() {
#if defined(__GLIBC__)
  struct mallinfo2 heap = mallinfo2();
  return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
#else
  return -1;
#endif
}

void BM_Soak(benchmark::State& state) {
  const int servers = setting("SOAK_SERVERS", 1000);
  const int cycles = setting("SOAK_CYCLES", 1000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bench::Farm farm(servers, "soak.db", bench::FarmOptions{true, 0, 0, "parallel_checks = 16\n"});
    long after_10 = -1;
    long after_100 = -1;
    long heap_10 = -1;
    long heap_100 = -1;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      farm.cycle(cycle % 2 == 0 ? 16 : 1);
      if (cycle == 10) {
        after_10 = resident_after_trim_kib();
        heap_10 = heap_in_use_kib();
      }
      if (cycle == 100) {
        after_100 = resident_after_trim_kib();
        heap_100 = heap_in_use_kib();
      }
      // Progress for a run of many minutes, on standard error beside the report.
      if (cycle % 100 == 0 || cycle == 10) {
        std::fprintf(stderr, "soak: cycle %d of %d, resident %ld KiB, heap in use %ld KiB, %.0f s\n",
                     cycle, cycles, resident_after_trim_kib(), heap_in_use_kib(),
                     bench::seconds_since(start));
      }
    }
    long after_last = resident_after_trim_kib();
    long heap_last = heap_in_use_kib();
    state.counters["servers"] = servers;
    state.counters["cycles"] = cycles;
    state.counters["rss_10_kib"] = static_cast<double>(after_10);
    state.counters["rss_100_kib"] = static_cast<double>(after_100);
    state.counters["rss_last_kib"] = static_cast<double>(after_last);
    state.counters["growth_kib"] = static_cast<double>(after_last - after_10);
    state.counters["heap_10_kib"] = static_cast<double>(heap_10);
    state.counters["heap_100_kib"] = static_cast<double>(heap_100);
    state.counters["heap_last_kib"] = static_cast<double>(heap_last);
    state.counters["heap_growth_kib"] = static_cast<double>(heap_last - heap_10);
    state.counters["ms_per_cycle"] = bench::seconds_since(start) * 1000 / cycles;
    state.counters["notes_sim_exit"] = farm.stop_sim();
  }
}
BENCHMARK(BM_Soak)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
