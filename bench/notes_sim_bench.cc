// Round trips of probe_server and console_command, and console requests per second, against
// a real notes-sim on loopback. Every request is its own TCP connection, as in the monitor.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "notes/notes.h"
#include "support/testing.h"

namespace {

const char kFarm[] = R"({"servers": {"mail1": {"stats": {"Server.Users": "42"}}}})";

// One notes-sim and one session for the whole run, made by the first benchmark that needs
// them (thread-safe: several threads of one benchmark may get here at once).
struct Setup {
  testing_support::TempDir dir;
  testing_support::ScopedEnv data{"NOTES_DATA", dir.path()};
  testing_support::NotesSim sim{dir.file("farm.json"), kFarm};
  LNNotesSession session;

  Setup() {
    dir.write("notes.conf", "[connections]\nmail1 = " + sim.address() + "\n");
    start_session(session, 210, 0, nullptr, 0);
  }
  ~Setup() { end_session(session, 0); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ProbeRoundTrip(benchmark::State& state) {
  setup();
  LNString server("mail1");
  for (auto _ : state) {
    if (!probe_server(server)) state.SkipWithError("probe failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeRoundTrip)->Unit(benchmark::kMicrosecond);

void console_requests(benchmark::State& state) {
  LNString server("mail1");
  LNString command("show stat Server.Users");
  LNString reply;
  for (auto _ : state) {
    try {
      console_command(server, command, reply);
    } catch (unsigned long) {
      state.SkipWithError("console command failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

// One client, one request after another: the round trip of one console command.
void BM_ConsoleRoundTrip(benchmark::State& state) {
  setup();
  console_requests(state);
}
BENCHMARK(BM_ConsoleRoundTrip)->Unit(benchmark::kMicrosecond);

// Several clients at once: the requests per second one notes-sim serves (items_per_second).
void BM_ConsoleThroughput(benchmark::State& state) {
  setup();
  console_requests(state);
}
BENCHMARK(BM_ConsoleThroughput)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
