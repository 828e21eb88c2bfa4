// What the metrics file adds to a cycle, from 10,000 to 100,000 servers (scripts/bench
// metrics_bench).
//
// BM_CycleWithMetrics/N: N server documents with one statistic each and no connection lines,
// so that a cycle is the database work alone and whatever the metrics add shows in full.
// Each iteration runs one cycle as the monitor does with `metrics_file` set (every stored
// document recorded, then the file written) and, beside it, one cycle without; the counter
// "ratio" is the first over the second. A step of the metrics that grows faster than the
// number of servers shows as a ratio that grows with N. Target: at most 1.05 at every size.

#include <benchmark/benchmark.h>

#include <chrono>

#include "farm.h"
#include "monitor/metrics.h"

namespace {

using bench::Farm;
using bench::FarmOptions;
using bench::seconds_since;

void BM_CycleWithMetrics(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Farm farm(servers, "metrics.db", FarmOptions{false, 1, 0, ""});
  testing_support::TempDir out;
  MetricsFile metrics(out.file("sentrel.prom"));
  farm.cycle();  // warm: the file's pages, the view
  double with_seconds = 0, without_seconds = 0, write_seconds = 0;
  for (auto _ : state) {
    CycleFigures figures;
    auto start = std::chrono::steady_clock::now();
    farm.cycle(1, &figures);
    auto written = std::chrono::steady_clock::now();
    if (!metrics.write(figures)) state.SkipWithError("the metrics file was not written");
    write_seconds += seconds_since(written);
    double with = seconds_since(start);
    with_seconds += with;
    state.SetIterationTime(with);

    start = std::chrono::steady_clock::now();
    farm.cycle();
    without_seconds += seconds_since(start);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["servers"] = servers;
  state.counters["metrics_cycle_ms"] = with_seconds * 1000 / n;
  state.counters["plain_cycle_ms"] = without_seconds * 1000 / n;
  state.counters["write_ms"] = write_seconds * 1000 / n;
  state.counters["ratio"] = with_seconds / without_seconds;
}
BENCHMARK(BM_CycleWithMetrics)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
