// The status page's server time on a farm of 10,000 servers with a day of history: the
// overview (its sparklines and "since" read from the history), a page deep in a sorted list,
// the API's list and summary, a server's page and its history, each made by the request
// handler from the farm read last (the HTTP library's part is not in it); and the read of the farm
// from the database that follows each change. The goal: the overview within 50 ms at the 95th
// percentile (the counter p95_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "farm.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "site.h"
#include "support/testing.h"

namespace {

constexpr int kServers = 10000;

struct Farm {
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::ScopedEnv> env;
  LNNotesSession session;
  LNDatabase db;
  web::FarmStore store;
  web::Handler handler;

  void fill_day_of_history();

  Farm() {
    env = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir.path());
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("bench.db");
    find_database("bench.db", "", db);
    open_database(db);
    auto text = [](LNDocument& doc, const char* name, std::initializer_list<std::string> values) {
      LNText list;
      for (const auto& value : values) append_text(list, value);
      add_item(doc, name, list, kItemFlags, kItemReplace, kReserved);
    };
    {
      WriteTransaction transaction(db);
      for (int i = 0; i < kServers; ++i) {
        LNDocument doc;
        create_document(db, doc);
        // One in 20 down, one in 10 beyond a target, one in 50 not watched.
        const char* status = i % 20 == 0 ? "99" : i % 10 == 5 ? "66" : i % 50 == 7 ? "0" : "1";
        text(doc, "form", {"server"});
        text(doc, "server", {"srv" + std::to_string(i)});
        text(doc, "status", {status});
        text(doc, "stat_name", {"Server.Users", "Mem.Free"});
        text(doc, "stat_value", {"100", "1000000"});
        text(doc, "stat_compare", {">", "<"});
        text(doc, "stat_result", {"", i % 10 == 5 ? "150" : "12", "2000000"});
        LNDatetimes when;
        set_datetimes(when, current_time());
        add_item(doc, "server_check_dt", when, kItemFlags, kItemReplace, kReserved);
        LNNumbers took;
        set_numbers(took, i % 97);
        add_item(doc, "server_response_ms", took, kItemFlags, kItemReplace, kReserved);
        store_document(doc, kNoOptions);
      }
      transaction.commit();
    }
    fill_day_of_history();
    store.publish(std::make_shared<const web::Farm>(web::read_farm(db)));
    web::SiteSettings settings;
    settings.database = "bench.db";
    settings.database_path = database_path(db);
    handler = web::make_site(store, settings);
  }
};

// The last 25 hours of every server, a check every 5 minutes with two statistics: 24 hours
// rolled up for the sparklines and the hour under way raw.
void Farm::fill_day_of_history() {
  constexpr std::int64_t kHourMs = 3600000, kStepMs = 300000;
  const std::int64_t now = current_time().epoch_ms();
  const std::int64_t first_hour = now / kHourMs - 24;
  for (std::int64_t hour = first_hour; hour <= first_hour + 24; ++hour) {
    std::vector<HistoryCheck> checks;
    for (std::int64_t at = hour * kHourMs; at < (hour + 1) * kHourMs && at < now; at += kStepMs) {
      for (int i = 0; i < kServers; ++i) {
        const bool down = i % 20 == 0;
        checks.push_back({i + 1,
                          LNDatetime(at + i),
                          down ? "99" : "1",
                          down ? std::nullopt : std::optional<std::uint32_t>(i % 97 + at % 7),
                          {{"Server.Users", 12.0 + at % 5}, {"Mem.Free", 2000000}}});
      }
    }
    fill_history(db, checks, LNDatetime(now));
  }
}

Farm& the_farm() {
  static Farm* farm = new Farm;
  return *farm;
}

// Times each request and reports the 95th percentile beside the mean.
void request(benchmark::State& state, const std::string& path,
             std::vector<std::pair<std::string, std::string>> arguments) {
  Farm& farm = the_farm();
  web::Request request;
  request.path = path;
  request.argument = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : arguments)
      if (key == name) return value;
    return std::nullopt;
  };
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    web::Response response = farm.handler(request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (response.status != 200) state.SkipWithError("not 200");
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Overview(benchmark::State& state) { request(state, "/", {}); }
void BM_OverviewSortedDeepPage(benchmark::State& state) {
  request(state, "/", {{"sort", "response"}, {"order", "desc"}, {"page", "60"}});
}
void BM_OverviewNameFilter(benchmark::State& state) { request(state, "/", {{"name", "srv99"}}); }
void BM_ApiServers(benchmark::State& state) {
  request(state, "/api/v1/servers", {{"state", "problem"}});
}
void BM_ApiSummary(benchmark::State& state) { request(state, "/api/v1/summary", {}); }
void BM_ServerPage24h(benchmark::State& state) { request(state, "/servers/srv5", {}); }
void BM_ServerPage7d(benchmark::State& state) { request(state, "/servers/srv5", {{"span", "7d"}}); }
void BM_ApiHistory24h(benchmark::State& state) {
  request(state, "/api/v1/servers/srv5/history", {{"span", "24h"}});
}

// The read that follows a change of the database: every document of the view.
void BM_ReadFarm(benchmark::State& state) {
  Farm& farm = the_farm();
  for (auto _ : state) benchmark::DoNotOptimize(web::read_farm(farm.db));
}

BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_OverviewSortedDeepPage)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_OverviewNameFilter)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApiServers)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApiSummary)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ServerPage24h)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ServerPage7d)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApiHistory24h)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ReadFarm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
