// sentrel-admin import of 10,000 server documents, the real binary on a real file: into an
// empty database (every document added) and into one that holds them all (every document
// updated, item by item), beside one `sentrel-admin add` into that database, which a script
// adding servers one at a time pays 10,000 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/testing.h"

namespace {

constexpr int kServers = 10000;

using testing_support::CommandResult;
using testing_support::run_command;

// One exported line of a server document as the monitor keeps it: nine items.
std::string server_line(int i) {
  std::string out = "{\"items\":{";
  auto text = [&out](const char* name, const std::vector<std::string>& values) {
    out += '"';
    out += name;
    out += "\":{\"kind\":\"text\",\"values\":[";
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (v) out += ',';
      out += '"';
      out += values[v];
      out += '"';
    }
    out += "]},";
  };
  text("server", {"srv" + std::to_string(100000 + i)});
  text("status", {"1"});
  text("stat_name", {"Server.Users", "Mem.Free", "Disk.Free"});
  text("stat_value", {"100", "1000000", "5e9"});
  text("stat_compare", {">", "<", "<"});
  text("agent_enabled", {"1"});
  text("cmd_enabled", {"0"});
  text("stat_result", {"", "12", "2000000", "6000000000"});
  out +=
      "\"server_check_dt\":{\"kind\":\"datetime\",\"values\":[\"2026-12-21T07:30:00.123Z\"]}}}\n";
  return out;
}

struct ImportFarm {
  testing_support::TempDir dir;
  std::string lines;

  ImportFarm() {
    for (int i = 0; i < kServers; ++i) lines += server_line(i);
    dir.write("servers.jsonl", lines);
  }

  CommandResult admin(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {testing_support::bin_path("sentrel-admin")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv, "", {{"NOTES_DATA", dir.path()}}, 120000);
  }

  // A new empty database `name`, the old one (and its log) removed first.
  bool fresh(const std::string& name) const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove(dir.file(name + suffix).c_str());
    return admin({"init", name}).status == 0;
  }
};

ImportFarm& the_farm() {
  static ImportFarm* farm = new ImportFarm;
  return *farm;
}

bool imported(benchmark::State& state, const CommandResult& result, const std::string& expected) {
  if (result.status == 0 && result.out == expected) return true;
  state.SkipWithError(("import failed: " + result.err + result.out).c_str());
  return false;
}

void BM_ImportIntoEmptyDatabase(benchmark::State& state) {
  ImportFarm& farm = the_farm();
  for (auto _ : state) {
    state.PauseTiming();
    bool made = farm.fresh("empty.db");
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError("init failed");
      break;
    }
    CommandResult result = farm.admin({"import", "empty.db", farm.dir.file("servers.jsonl")});
    if (!imported(state, result, std::to_string(kServers) + " added, 0 updated\n")) break;
  }
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_ImportIntoEmptyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ImportUpdatingEveryDocument(benchmark::State& state) {
  ImportFarm& farm = the_farm();
  if (!farm.fresh("full.db") ||
      farm.admin({"import", "full.db", farm.dir.file("servers.jsonl")}).status != 0) {
    state.SkipWithError("the database of 10,000 documents could not be made");
    return;
  }
  for (auto _ : state) {
    CommandResult result = farm.admin({"import", "full.db", farm.dir.file("servers.jsonl")});
    if (!imported(state, result, "0 added, " + std::to_string(kServers) + " updated\n")) break;
  }
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_ImportUpdatingEveryDocument)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// One server added the old way, a process of its own, into the database of 10,000.
void BM_AddOneServer(benchmark::State& state) {
  ImportFarm& farm = the_farm();
  if (!farm.fresh("added.db") ||
      farm.admin({"import", "added.db", farm.dir.file("servers.jsonl")}).status != 0) {
    state.SkipWithError("the database of 10,000 documents could not be made");
    return;
  }
  int next = kServers;
  for (auto _ : state) {
    CommandResult result =
        farm.admin({"add", "added.db", "server=srv" + std::to_string(100000 + next++), "status=1",
                    "stat_name=Server.Users", "stat_value=100", "stat_compare=>"});
    if (result.status != 0) {
      state.SkipWithError(("add failed: " + result.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_AddOneServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
