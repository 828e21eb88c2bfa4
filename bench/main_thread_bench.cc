// How close the main thread of a parallel cycle comes to the speed of its database work,
// from 1,000 to 100,000 servers (scripts/bench scale).
//
// BM_MainThreadCycle/N: N answering servers with one statistic each, parallel_checks 4096.
// Per cycle: its wall time, and the CPU time of the main thread (the thread that reads,
// checks and stores every document and writes the console lines) per server. Target at
// 100,000: a cycle at most 7 s and at most 65 µs of main-thread CPU per server.
//
// BM_DatabaseFloor/N: the same documents with no connection lines, one at a time: every
// probe fails at once without the network, so a cycle is the database work alone (and the
// console lines), the floor of the main thread.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

#include "farm.h"

namespace {

using bench::Farm;
using bench::FarmOptions;
using bench::seconds_since;

// The calling thread's CPU time: user and system.
struct ThreadCpu {
  double user = 0;
  double system = 0;
};

ThreadCpu thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return ThreadCpu{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Times the cycles of `farm` into the counters, per cycle and per server.
void time_cycles(benchmark::State& state, Farm& farm, int servers, int parallel_checks) {
  farm.cycle(parallel_checks);  // warm: the file's pages, the view, the connections' setup
  double wall = 0, user = 0, system = 0;
  for (auto _ : state) {
    ThreadCpu before = thread_cpu();
    auto start = std::chrono::steady_clock::now();
    farm.cycle(parallel_checks);
    double seconds = seconds_since(start);
    ThreadCpu after = thread_cpu();
    user += after.user - before.user;
    system += after.system - before.system;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["servers"] = servers;
  state.counters["cycle_ms"] = wall * 1000 / n;
  state.counters["main_cpu_us_per_server"] = (user + system) * 1e6 / (n * servers);
  state.counters["main_user_us_per_server"] = user * 1e6 / (n * servers);
  state.counters["main_busy"] = (user + system) / wall;
}

void BM_MainThreadCycle(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Farm farm(servers, "bench.db", FarmOptions{true, 1, 0, "parallel_checks = 4096\n"});
  time_cycles(state, farm, servers, 4096);
}
BENCHMARK(BM_MainThreadCycle)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_DatabaseFloor(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Farm farm(servers, "floor.db", FarmOptions{false, 1, 0, ""});
  time_cycles(state, farm, servers, 1);
}
BENCHMARK(BM_DatabaseFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
