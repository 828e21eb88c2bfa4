// The history's cost: its size and what it adds to the monitor's cycle.
//
// BM_ThirtyDaysOfHistory fills a database of 10,000 servers with 30 days of history, two
// statistics a server, a check every 60 s, as the monitor would have left it at the default
// tiers (48 hours raw, 400 days of rollups): hour by hour, through the layer
// (fill_history), each hour followed by the upkeep that prunes what aged out. It reports the
// file's size after 30 days ("size_mib", the goal at most 2 GiB), and what one more day costs
// in size ("day_mib") and in time ("day_s": writing its results and its upkeep). Run it alone:
// it takes some minutes and about 1 GiB of disk under TMPDIR.
//
// BM_UpkeepOfAnHour times the rollup of an hour that ended and the pruning after it.
//
// BM_CycleWithAndWithoutHistory checks 10,000 servers with two statistics each on notes-sim
// in alternate cycles with recording on and off (notes.conf read again between them), and
// reports both cycles' mean and the ratio (the goal: at most 1.10).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "farm.h"
#include "notes/notes_history.h"

namespace {

constexpr int kServers = 10000;
constexpr std::int64_t kHourMs = 3600000;
constexpr std::int64_t kIntervalMs = 60000;

double file_mib(const std::string& path) {
  struct stat info;
  double total = 0;
  for (const char* suffix : {"", "-wal"})
    if (stat((path + suffix).c_str(), &info) == 0) total += static_cast<double>(info.st_size);
  return total / (1024.0 * 1024.0);
}

// One hour of checks of every server: answered (1 to 200 ms) but one check in a thousand, a
// whole count of users and a load with two decimals.
std::vector<HistoryCheck> hour_of_checks(std::int64_t hour_start, std::mt19937& random) {
  std::vector<HistoryCheck> checks;
  checks.reserve(kServers * (kHourMs / kIntervalMs));
  std::uniform_int_distribution<int> response(1, 200), users(0, 500), load(0, 10000), miss(0, 999);
  for (std::int64_t at = hour_start; at < hour_start + kHourMs; at += kIntervalMs) {
    for (int server = 1; server <= kServers; ++server) {
      HistoryCheck check;
      check.note_id = server;
      check.at = LNDatetime(at + server * 3);  // the cycle's checks one after another
      // Copied from strings made once (and cheaper than texts made anew).
      static const std::string kDown = "99", kUp = "1", kUsers = "Server.Users",
                               kLoad = "Server.Load";
      if (miss(random) == 0) {
        check.status = kDown;
      } else {
        check.status = kUp;
        check.response_ms = static_cast<std::uint32_t>(response(random));
        check.statistics.push_back({kUsers, static_cast<double>(users(random))});
        check.statistics.push_back({kLoad, load(random) / 100.0});
      }
      checks.push_back(std::move(check));
    }
  }
  return checks;
}

// A fresh history.db in a temporary data directory, open in a session of its own, for the
// scope.
class HistoryDatabase {
 public:
  HistoryDatabase() : env_("NOTES_DATA", dir_.path()) {
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("history.db");
    find_database("history.db", "", database_);
    open_database(database_);
  }
  ~HistoryDatabase() {
    close_database(database_);
    database_ = LNDatabase();
    end_session(session_, kReserved);
  }
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;
  LNDatabase& database() { return database_; }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
  LNNotesSession session_;
  LNDatabase database_;
};

constexpr std::int64_t kStart = 1796083200000;  // an hour's start

// Records hours `first` to `first + count - 1` after kStart as the monitor records them, each
// once it ended; with `upkeep`, each followed by the upkeep that rolls it up and prunes what
// aged out.
void fill_hours(LNDatabase& database, std::mt19937& random, int first, int count, bool upkeep) {
  for (int hour = first; hour < first + count; ++hour) {
    const std::int64_t hour_start = kStart + hour * kHourMs;
    fill_history(database, hour_of_checks(hour_start, random), LNDatetime(hour_start + kHourMs));
    while (upkeep && !keep_history(database, LNDatetime(hour_start + kHourMs), 10000).finished) {
    }
  }
}

void BM_ThirtyDaysOfHistory(benchmark::State& state) {
  for (auto _ : state) {
    HistoryDatabase history;
    LNDatabase& database = history.database();
    const std::string path = database_path(database);
    std::mt19937 random(26);
    fill_hours(database, random, 0, 30 * 24, true);
    release_database_file(database);  // the log checkpointed into the file
    const double size = file_mib(path);
    const auto day_start = std::chrono::steady_clock::now();
    fill_hours(database, random, 30 * 24, 24, true);
    release_database_file(database);
    const double day_seconds = bench::seconds_since(day_start);
    state.counters["size_mib"] = size;
    state.counters["day_mib"] = file_mib(path) - size;
    state.counters["day_s"] = day_seconds;
  }
}
BENCHMARK(BM_ThirtyDaysOfHistory)->Unit(benchmark::kSecond)->Iterations(1);

// The upkeep's rollup of one hour of 10,000 servers (600,000 results not rolled up yet), in
// its transactions of 50 servers, then its pruning of the hour that aged out: the longest
// transaction ("longest_ms", the goal at most 100 ms: what a store or an edit may wait) and
// the whole ("total_ms").
void BM_UpkeepOfAnHour(benchmark::State& state) {
  for (auto _ : state) {
    HistoryDatabase history;
    LNDatabase& database = history.database();
    std::mt19937 random(26);
    // 48 hours kept raw, then the hour under way: recorded as the monitor records it.
    fill_hours(database, random, 0, 48, false);
    const std::int64_t hour_under_way = kStart + 48 * kHourMs;
    fill_history(database, hour_of_checks(hour_under_way, random), LNDatetime(hour_under_way));
    std::int64_t longest = 0, rolled = 0, pruned = 0;
    const auto begun = std::chrono::steady_clock::now();
    HistoryUpkeep upkeep;
    do {
      upkeep = keep_history(database, LNDatetime(hour_under_way + kHourMs + 1000), 1000);
      longest = std::max(longest, upkeep.longest_ms);
      rolled += upkeep.rolled_up;
      pruned += upkeep.pruned;
    } while (!upkeep.finished);
    state.counters["total_ms"] = bench::seconds_since(begun) * 1000;
    state.counters["longest_ms"] = static_cast<double>(longest);
    state.counters["rolled_up"] = static_cast<double>(rolled);
    state.counters["pruned"] = static_cast<double>(pruned);
  }
}
BENCHMARK(BM_UpkeepOfAnHour)->Unit(benchmark::kSecond)->Iterations(1);

// notes.conf with recording on or off, read again.
void set_recording(LNNotesSession& session, bool on) {
  const std::string path = std::string(std::getenv("NOTES_DATA")) + "/notes.conf";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string settings = text.str();
  const std::string off = "history = off\n";
  if (settings.starts_with(off)) settings.erase(0, off.size());
  if (!on) settings = off + settings;
  std::ofstream(path) << settings;
  std::vector<std::string> errors, kept;
  if (!reload_settings(session, &errors, &kept) || history_recording() != on) std::abort();
}

void BM_CycleWithAndWithoutHistory(benchmark::State& state) {
  bench::Farm farm(kServers, "bench.db", bench::FarmOptions{true, 2, 0, ""});
  const int parallel = monitor_settings(farm.session()).parallel_checks;
  farm.cycle(parallel);  // warm: connections, page cache
  double on_seconds = 0, off_seconds = 0;
  int turn = 0;
  for (auto _ : state) {
    double this_on = 0;
    // Each iteration one cycle of each, in turns of order, so that a drift of the machine's
    // load falls on both alike.
    const bool on_first = turn++ % 2 == 1;
    for (bool on : {on_first, !on_first}) {
      set_recording(farm.session(), on);
      const auto start = std::chrono::steady_clock::now();
      farm.cycle(parallel);
      const double seconds = bench::seconds_since(start);
      (on ? on_seconds : off_seconds) += seconds;
      if (on) this_on = seconds;
    }
    state.SetIterationTime(this_on);
  }
  const double cycles = static_cast<double>(state.iterations());
  state.counters["on_ms"] = on_seconds * 1000 / cycles;
  state.counters["off_ms"] = off_seconds * 1000 / cycles;
  state.counters["ratio"] = on_seconds / off_seconds;
}
BENCHMARK(BM_CycleWithAndWithoutHistory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
