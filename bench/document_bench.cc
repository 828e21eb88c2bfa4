// One server document's check as the monitor does it, on a database of 10,000 server
// documents: open, read 8 items, write 3, store, close. With SENTREL_BENCH_STORE=postgres the
// database is kept in a PostgreSQL cluster of the benchmark's own, on a Unix socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace {

constexpr int kDocuments = 10000;

// Member order matters: `dir` exists before `env` points NOTES_DATA at it, and both outlive the
// session, database and view declared after them.
struct Farm {
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::ScopedEnv> env;
  LNNotesSession session;
  LNDatabase db;
  LNViewFolder view;

  Farm() {
    env = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir.path());
    const char* store = std::getenv("SENTREL_BENCH_STORE");
    if (store && std::string(store) == "postgres") {
      auto& cluster = testing_support::PostgresCluster::shared();
      cluster.create_database("bench");
      // Written before the session starts, this line ties the name bench.db to the cluster, so the
      // code below opens and fills either store under the same name.
      dir.write("notes.conf", "[databases]\nbench.db = " + cluster.conninfo("bench") + "\n");
    }
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("bench.db");
    find_database("bench.db", "", db);
    open_database(db);
    auto text = [](LNDocument& doc, const char* name, std::initializer_list<const char*> values) {
      LNText list;
      for (const char* value : values) append_text(list, value);
      add_item(doc, name, list, kItemFlags, kItemReplace, kReserved);
    };
    for (int i = 0; i < kDocuments; ++i) {
      LNDocument doc;
      create_document(db, doc);
      std::string name = "srv" + std::to_string(i);
      text(doc, "form", {"server"});
      text(doc, "server", {name.c_str()});
      text(doc, "status", {"1"});
      // The three lists run in parallel: entry 1 of each gives Mem.Free, 1000000 and "<".
      // stat_result below holds one entry more than they do.
      text(doc, "stat_name", {"Server.Users", "Mem.Free", "Disk.C.Free"});
      text(doc, "stat_value", {"100", "1000000", "5e9"});
      text(doc, "stat_compare", {">", "<", "<"});
      text(doc, "agent_enabled", {"1"});
      text(doc, "cmd_enabled", {"0"});
      text(doc, "stat_result", {"", "12", "2000000", "6000000000"});
      store_document(doc, kNoOptions);
    }
    open_view(db, "(servers)", view);
    refresh_view(view, kNoOptions);
  }
  ~Farm() {
    close_view(view);
    close_database(db);
    end_session(session, kReserved);
  }
};

// Made once and kept for the process, like the monitor's database and view.
Farm& the_farm() {
  // Built on the first call and never deleted, so ~Farm does not run for it. Both benchmarks, and
  // the repeated calls the library makes to settle an iteration count, share the same 10,000
  // documents instead of storing them again.
  static Farm* farm = new Farm;
  return *farm;
}

void BM_DocumentCheck(benchmark::State& state) {
  Farm& farm = the_farm();
  LNDocument doc;
  LNText list;
  // Taken once, before timing starts. It must not be zero, because the index wraps by `% count`:
  // with 10,000 entries, 9999 is followed by 0.
  unsigned long count = view_entry_count(farm.view);
  unsigned long index = 0;
  for (auto _ : state) {
    entry_document(view_entry(farm.view, index), doc);
    index = (index + 1) % count;
    open_document(doc, kNoOptions);
    for (const char* name : {"server", "status", "stat_name", "stat_value", "stat_compare",
                             "stat_result", "agent_enabled", "cmd_enabled"}) {
      if (item_exists(doc, name)) {
        read_text_item(doc, name, list);
        benchmark::DoNotOptimize(text_value(list, 0));
      }
    }
    LNDatetimes when;
    set_datetimes(when, current_time());
    add_item(doc, "server_check_dt", when, kItemFlags, kItemReplace, kReserved);
    LNNumbers took;
    set_numbers(took, 3);
    add_item(doc, "server_response_ms", took, kItemFlags, kItemReplace, kReserved);
    // The loop above left `list` holding cmd_enabled, the last name it read, so stat_result is
    // read again before the list is changed.
    read_text_item(doc, "stat_result", list);
    set_text(list, "", kSetTextFlags);
    append_text(list, "12");
    store_document(doc, kNoOptions);
    close_document(doc);
  }
  // One document is checked per iteration, so the reported rate is documents per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DocumentCheck)->Unit(benchmark::kMicrosecond)->MinTime(3);

// Nothing inside the loop changes a document, so only the first refresh can meet changes, such as
// those stored by BM_DocumentCheck when it ran earlier in the process; later ones time a refresh
// of an unchanged database.
void BM_RefreshView(benchmark::State& state) {
  Farm& farm = the_farm();
  for (auto _ : state) {
    refresh_view(farm.view, kNoOptions);
    benchmark::DoNotOptimize(view_entry_count(farm.view));
  }
}
BENCHMARK(BM_RefreshView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
