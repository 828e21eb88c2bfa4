// A whole check cycle of answering servers at parallel_checks 64, on each store the monitor
// can keep its database in, side by side in one run: a file (the default) and PostgreSQL on a
// Unix socket (a throw-away cluster of the benchmark's own, tests/support/postgres_cluster).
//
// BM_StoreCycle/STORE/SERVERS/LEASE: STORE 0 is the file, 1 PostgreSQL; with LEASE 1 the
// monitor holds its database's lease (PostgreSQL only), so that every write transaction is
// fenced, as an active monitor's are, and a thread renews it as the lease keeper does. Each
// iteration is one cycle; the counters give the least, the median and the greatest cycle of
// the run in milliseconds, and the microseconds per server of the median one. The database is
// released after each cycle, as the monitor releases it between cycles.
//
//   taskset -c 0-3 build-rel/store_cycle_bench --benchmark_filter='BM_StoreCycle/./10000/'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "farm.h"
#include "notes/database_lease.h"
#include "support/postgres_cluster.h"

namespace {

using bench::Farm;
using bench::FarmOptions;
using bench::seconds_since;

constexpr int kSlots = 64;

// Renews the lease every renew period on a thread of its own, as the lease keeper does.
class Renewer {
 public:
  explicit Renewer(DatabaseLease& lease) : lease_(lease) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int i = 0; i < 20 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!stop_) lease_.renew();
      }
    });
  }
  ~Renewer() {
    stop_ = true;
    thread_.join();
  }

 private:
  DatabaseLease& lease_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_StoreCycle(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const int servers = static_cast<int>(state.range(1));
  const bool leased = state.range(2) == 1;
  std::string settings = "parallel_checks = " + std::to_string(kSlots) + "\n";
  if (postgres) {
    static int made = 0;
    std::string name = "cycle" + std::to_string(++made);
    auto& cluster = testing_support::PostgresCluster::shared();
    cluster.create_database(name);
    settings += "[databases]\nbench.db = " + cluster.conninfo(name) + "\n";
  }
  Farm farm(servers, "bench.db", FarmOptions{true, 0, 0, settings});
  std::unique_ptr<DatabaseLease> lease;
  std::unique_ptr<Renewer> renewer;
  if (leased) {
    LNDatabase database;
    find_database("bench.db", "", database);
    lease = open_database_lease(database, "bench", 10000);
    if (!lease || !lease->try_acquire().acquired) {
      state.SkipWithError("the lease could not be taken");
      return;
    }
    renewer = std::make_unique<Renewer>(*lease);
  }
  farm.cycle(kSlots);  // warm: connections, page cache, the server's buffers
  std::vector<double> cycles;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    farm.cycle(kSlots);
    double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    cycles.push_back(seconds * 1000);
  }
  renewer.reset();
  std::sort(cycles.begin(), cycles.end());
  state.counters["servers"] = servers;
  state.counters["min_ms"] = cycles.front();
  state.counters["median_ms"] = cycles[cycles.size() / 2];
  state.counters["max_ms"] = cycles.back();
  state.counters["us_per_server"] = cycles[cycles.size() / 2] * 1000 / servers;
}
BENCHMARK(BM_StoreCycle)
    ->ArgNames({"store", "servers", "lease"})
    ->Args({0, 10000, 0})
    ->Args({1, 10000, 0})
    ->Args({1, 10000, 1})
    ->Args({0, 100000, 0})
    ->Args({1, 100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
