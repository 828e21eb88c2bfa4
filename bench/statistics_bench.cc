// The cost of the statistic check over what it cannot avoid: its console round trips.
//
// BM_StatisticsAgainstBareConsole runs check_statistics on a server document with 20
// statistics against notes-sim and, alternating with it in the same iterations, a bare loop
// of the same 20 console_command calls with no document work. The counter "ratio" is check
// time / bare time; the check's statistic lines go to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"
#include "support/testing.h"

namespace {

constexpr int kStatistics = 20;
constexpr const char* kServer = "mail1";

std::string statistic_name(int i) { return "Stat." + std::to_string(i); }

// notes-sim serving one server with 20 statistics, a started session and a server document
// that lists them (none beyond its target, as in a quiet cycle).
class Setup {
 public:
  Setup() : env_("NOTES_DATA", dir_.path()) {
    std::string stats;
    for (int i = 0; i < kStatistics; ++i) {
      stats += (i ? ", \"" : "\"") + statistic_name(i) + "\": \"" + std::to_string(i * 7) + "\"";
    }
    sim_ = std::make_unique<testing_support::NotesSim>(
        dir_.file("farm.json"),
        std::string("{\"servers\": {\"") + kServer + "\": {\"stats\": {" + stats + "}}}}");
    dir_.write("notes.conf", "[connections]\n* = " + sim_->address() + "\n");
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("bench.db");
    find_database("bench.db", "", database_);
    open_database(database_);
    create_document(database_, document_);
    add_list(item::kServer, {kServer});
    add_list(item::kStatus, {"1"});
    std::vector<std::string> names, targets, comparisons;
    for (int i = 0; i < kStatistics; ++i) {
      names.push_back(statistic_name(i));
      targets.push_back("1000");
      comparisons.push_back(">");
      commands_.push_back(LNString("show stat ") + statistic_name(i));
    }
    add_list(item::kStatName, names);
    add_list(item::kStatValue, targets);
    add_list(item::kStatCompare, comparisons);
  }
  ~Setup() {
    close_database(database_);
    end_session(session_, kReserved);
  }

  LNDatabase database_;
  LNDocument document_;
  std::vector<LNString> commands_;

 private:
  void add_list(const char* name, const std::vector<std::string>& values) {
    LNText list;
    for (const auto& value : values) append_text(list, value);
    add_item(document_, name, list, kItemFlags, kItemReplace, kReserved);
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
  std::unique_ptr<testing_support::NotesSim> sim_;
  LNNotesSession session_;
};

// Standard output goes to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_StatisticsAgainstBareConsole(benchmark::State& state) {
  static Setup setup;
  using Clock = std::chrono::steady_clock;
  Clock::duration check_time{}, bare_time{};
  {
    QuietStdout quiet;
    for (auto _ : state) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(check_statistics(kServer, setup.database_, setup.document_));
      auto middle = Clock::now();
      LNString reply;
      for (const auto& command : setup.commands_) console_command(kServer, command, reply);
      benchmark::DoNotOptimize(reply);
      auto end = Clock::now();
      check_time += middle - start;
      bare_time += end - middle;
    }
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["check_ms"] =
      std::chrono::duration<double, std::milli>(check_time).count() / iterations;
  state.counters["bare_ms"] =
      std::chrono::duration<double, std::milli>(bare_time).count() / iterations;
  state.counters["ratio"] = std::chrono::duration<double>(check_time).count() /
                            std::chrono::duration<double>(bare_time).count();
}
BENCHMARK(BM_StatisticsAgainstBareConsole)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
