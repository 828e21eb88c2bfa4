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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/check_cycle.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "platform/clock.h"
#include "support/testing.h"

namespace {

using testing_support::NotesSim;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr int kLargeFarm = 10000;
constexpr int kSmallFarm = 100;

std::string server_name(int i) { return "srv" + std::to_string(100000 + i) + "/Bench"; }

// A data directory with notes-sim serving `servers` answering servers, a monitoring
// database holding one server document for each, and a started session.
class Farm {
 public:
  // With `reachable` false no server has a connection line: every probe fails at once
  // without the network, so a cycle is the database work alone.
  Farm(int servers, const std::string& file, bool reachable = true)
      : env_("NOTES_DATA", dir_.path()) {
    std::string farm = "{\"servers\": {";
    for (int i = 0; i < servers; ++i) {
      farm += (i ? ", \"" : "\"") + server_name(i) + "\": {}";
    }
    farm += "}}";
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm);
    dir_.write("notes.conf", reachable ? "[connections]\n* = " + sim_->address() + "\n" : "");
    start_session(session_, 210, 0, nullptr, 0);
    create_database(file.c_str());
    find_database(file.c_str(), "", database_);
    open_database(database_);
    for (int i = 0; i < servers; ++i) add_server(server_name(i));
    open_view(database_, "(servers)", view_);
    names_.reserve(servers);
    for (int i = 0; i < servers; ++i) names_.push_back(server_name(i));
  }
  ~Farm() {
    close_database(database_);
    view_ = LNViewFolder();
    entry_ = LNVFEntry();
    document_ = LNDocument();
    database_ = LNDatabase();
    end_session(session_, 0);
  }

  void cycle() {
    // The console lines are part of the work, but not of the benchmark's report.
    std::ofstream null_stream("/dev/null");
    std::streambuf* saved = std::cout.rdbuf(null_stream.rdbuf());
    run_check_cycle(database_, view_, entry_, document_);
    std::cout.rdbuf(saved);
  }

  // The probes of a cycle, timed as the reachability check times them, and nothing else.
  std::uint64_t bare_probes() {
    std::uint64_t total_ms = 0;
    for (const LNString& name : names_) {
      std::uint32_t start = platform::tick_count();
      bool answered = probe_server(name);
      total_ms += platform::tick_count() - start;
      benchmark::DoNotOptimize(answered);
    }
    return total_ms;
  }

 private:
  void add_server(const std::string& name) {
    LNDocument doc;
    create_document(database_, doc);
    for (const auto& [item, value] : {std::pair<const char*, std::string>{"form", "server"},
                                      {"server", name},
                                      {"status", "1"}}) {
      LNText list;
      append_text(list, value.c_str());
      add_item(doc, item, list, 8, kItemReplace, 0);
    }
    store_document(doc, 0);
  }

  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<NotesSim> sim_;
  LNNotesSession session_;
  LNDatabase database_;
  LNViewFolder view_;
  LNVFEntry entry_;
  LNDocument document_;
  std::vector<LNString> names_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_CycleAgainstBareProbes(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const int rounds = std::max(1, kLargeFarm / servers);
  Farm farm(servers, "bench.nsf");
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
  Farm farm(kLargeFarm, "bench.nsf", false);
  farm.cycle();
  for (auto _ : state) farm.cycle();
  state.counters["documents"] = kLargeFarm;
}
BENCHMARK(BM_DatabaseWorkOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ResidentSizeOverCycles(benchmark::State& state) {
  for (auto _ : state) {
    Farm farm(kSmallFarm, "memory.nsf");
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
