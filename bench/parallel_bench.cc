// Cycles with parallel_checks above 1, measured beside what they replace, in one run.
//
// BM_ParallelAllUp: 10,000 answering servers with one statistic each. In each iteration, one
// cycle with parallel_checks 256, one with 1, and the bare one-at-a-time floor (the probes and
// console commands of all servers done one after another by the blocking calls, with no
// database work). "ratio" is the parallel cycle over the floor (target: at most 1/3);
// "one_ratio" the one-at-a-time cycle over the same floor. CPU time per server and the
// resident size are reported for both.
//
// BM_ParallelWithSilent/SERVERS/SILENT_PER_MILLE/SLOTS: one cycle with a share of silent
// servers and probe_timeout_ms 2000 (target: at most the time-out + 2 s at 10,000 servers
// and 1,024 slots, + 0.5 s at 1,000 servers and 256 slots).
//
// BM_ParallelCycleScale/N: the cycle of BM_CycleAgainstBareProbes (answering servers, no
// statistics) with parallel_checks 256, for the scale table and plot of scripts/bench scale.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "farm.h"

namespace {

using bench::Farm;
using bench::FarmOptions;
using bench::resident_kib;
using bench::seconds_since;

// CPU time of the process (all its threads), or of the calling thread alone.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
  double wall = 0;
  double cpu = 0;
  double main_cpu = 0;  // the main thread's part: the database work and the console lines
};

template <typename Work>
Timed timed(Work work) {
  double cpu = cpu_seconds();
  double main_cpu = cpu_seconds(RUSAGE_THREAD);
  auto start = std::chrono::steady_clock::now();
  work();
  return Timed{seconds_since(start), cpu_seconds() - cpu, cpu_seconds(RUSAGE_THREAD) - main_cpu};
}

void BM_ParallelAllUp(benchmark::State& state) {
  constexpr int kServers = 10000;
  constexpr int kSlots = 256;
  Farm farm(kServers, "bench.db", FarmOptions{true, 1, 0, "parallel_checks = 256\n"});
  farm.cycle(kSlots);  // warm
  farm.cycle(1);
  Timed parallel, one, floor;
  long parallel_rss = 0, one_rss = 0;
  for (auto _ : state) {
    Timed p = timed([&] { farm.cycle(kSlots); });
    parallel_rss = std::max(parallel_rss, resident_kib());
    Timed o = timed([&] { farm.cycle(1); });
    one_rss = std::max(one_rss, resident_kib());
    Timed f = timed([&] { farm.bare_exchanges(); });
    state.SetIterationTime(p.wall);
    parallel.wall += p.wall, parallel.cpu += p.cpu, parallel.main_cpu += p.main_cpu;
    one.wall += o.wall, one.cpu += o.cpu;
    floor.wall += f.wall;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["cycle_ms"] = parallel.wall * 1000 / n;
  state.counters["one_ms"] = one.wall * 1000 / n;
  state.counters["floor_ms"] = floor.wall * 1000 / n;
  state.counters["ratio"] = parallel.wall / floor.wall;
  state.counters["one_ratio"] = one.wall / floor.wall;
  state.counters["cpu_us_per_server"] = parallel.cpu * 1e6 / (n * kServers);
  state.counters["main_cpu_us_per_server"] = parallel.main_cpu * 1e6 / (n * kServers);
  state.counters["one_cpu_us_per_server"] = one.cpu * 1e6 / (n * kServers);
  state.counters["rss_kib"] = static_cast<double>(parallel_rss);
  state.counters["one_rss_kib"] = static_cast<double>(one_rss);
}
BENCHMARK(BM_ParallelAllUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ParallelWithSilent(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const int silent = static_cast<int>(state.range(1));
  const int slots = static_cast<int>(state.range(2));
  Farm farm(
      servers, "bench.db",
      FarmOptions{true, 1, silent,
                  "probe_timeout_ms = 2000\nparallel_checks = " + std::to_string(slots) + "\n"});
  for (auto _ : state) farm.cycle(slots);
  state.counters["servers"] = servers;
  state.counters["silent"] = servers * silent / 1000;
  state.counters["slots"] = slots;
  state.counters["rss_kib"] = static_cast<double>(resident_kib());
}
BENCHMARK(BM_ParallelWithSilent)
    ->Args({10000, 50, 1024})
    ->Args({1000, 100, 256})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_ParallelCycleScale(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Farm farm(servers, "bench.db", FarmOptions{true, 0, 0, "parallel_checks = 256\n"});
  farm.cycle(256);
  const int rounds = std::max(1, 10000 / servers);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) farm.cycle(256);
    state.SetIterationTime(seconds_since(start) / rounds);
  }
  state.counters["documents"] = servers;
}
BENCHMARK(BM_ParallelCycleScale)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
