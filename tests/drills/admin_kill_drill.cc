// sentrel-admin restore and import killed at a random moment of their work, on a database of
// some thousands of documents, some rounds with a monitor checking the same file beside them:
// after each kill the database is wholly as it was or wholly the command's result, check finds
// it whole, and nothing is left beside it but the copy a restore keeps.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

namespace fs = std::filesystem;
using drills::Child;
using nlohmann::json;
using testing_support::CommandResult;
using testing_support::TempDir;

constexpr int kDocuments = 3000;

CommandResult admin(const std::string& data, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
  return testing_support::run_command(arguments, "", {{"NOTES_DATA", data}}, 120000);
}

std::vector<std::string> admin_argv(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
  return arguments;
}

// `count` documents for servers kill-0 ... as JSON lines; `version` tells two sets apart in
// every item, and `extra` adds as many documents of servers not in the first set.
std::string documents(int count, const std::string& version, int extra = 0) {
  std::string lines;
  for (int i = 0; i < count + extra; ++i) {
    auto text = [](const std::string& value) {
      return json{{"kind", "text"}, {"values", {value}}};
    };
    json items = {{"server", text("kill-" + std::to_string(i))},
                  {"form", text("server")},
                  {"stat_name", text("Mem.Free")},
                  {"stat_value", text(std::to_string(i))},
                  {"stat_compare", text(">")},
                  {"note_" + version, text(version + std::string(40, 'v') + std::to_string(i))}};
    lines += json{{"items", items}}.dump();
    lines += '\n';
  }
  return lines;
}

// The export of `file` in `data`, sorted, each line without its modified time and without what
// a monitor writes at its checks (when `monitor_ran`): the administrator's view of the
// database.
std::string view(const std::string& data, const std::string& file, bool monitor_ran,
                 std::string* error) {
  CommandResult exported = admin(data, {"export", file});
  if (exported.status != 0) {
    *error = "export failed: " + exported.err;
    return "";
  }
  std::vector<std::string> lines;
  std::istringstream in(exported.out);
  for (std::string line; std::getline(in, line);) {
    json value = json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("items")) {
      value.erase("modified");  // an import's own time
      if (monitor_ran)
        for (const char* item : {"status", "server_response_ms", "server_check_dt", "stat_result"})
        value["items"].erase(item);
    }
    lines.push_back(value.dump());
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The files of `dir` that are not in `expected` nor the log or shared memory of SQLite beside
// one of them: a log left by a kill holds what its writer committed, and the next write open
// takes it back.
std::vector<std::string> strays(const std::string& dir, const std::set<std::string>& expected) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string owner = name.size() > 4 ? name.substr(0, name.size() - 4) : "";
    bool sqlite = (name.ends_with("-wal") || name.ends_with("-shm")) && expected.count(owner);
    if (!expected.count(name) && !sqlite) found.push_back(name);
  }
  return found;
}

std::string names_of(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

// How many logs and shared memory files of SQLite the kill left beside the files of `dir`.
int logs_left(const std::string& dir) {
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    logs += name.ends_with(".db-wal") || name.ends_with(".db-shm");
  }
  return logs;
}

struct Kind {
  const char* command;
  std::vector<std::string> arguments;
};

TEST(AdminKillDrill, KilledRestoresAndImportsAreAllOrNothing) {
  unsigned seed = drills::drill_seed();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempDir dir;
  // The database as it is before every round, a copy with other documents for the restores
  // and a file that changes every document and adds some for the imports.
  std::string base = dir.file("base");
  fs::create_directory(base);
  ASSERT_EQ(admin(base, {"init", "monitor.db"}).status, 0);
  std::ofstream(base + "/first.jsonl") << documents(kDocuments, "first");
  ASSERT_EQ(admin(base, {"import", "monitor.db", base + "/first.jsonl"}).status, 0);
  std::string other = dir.file("other");
  fs::create_directory(other);
  ASSERT_EQ(admin(other, {"init", "monitor.db"}).status, 0);
  std::ofstream(other + "/second.jsonl") << documents(kDocuments, "second", 200);
  ASSERT_EQ(admin(other, {"import", "monitor.db", other + "/second.jsonl"}).status, 0);
  ASSERT_EQ(admin(other, {"backup", "monitor.db", base + "/copy.db"}).status, 0);
  std::ofstream(base + "/update.jsonl") << documents(kDocuments, "update", 300);
  // The monitor's lock file stays beside the database once a monitor ran.
  std::set<std::string> inputs = {"monitor.db",  "copy.db",  "update.jsonl",  "first.jsonl",
                                  "notes.conf",  "farm.json", "farm.json.err", "monitor.db-monitor"};

  const Kind kinds[] = {{"restore", {"restore", "monitor.db", "copy.db"}},
                        {"import", {"import", "monitor.db", "update.jsonl"}}};
  const int rounds = drills::scaled(4);  // of each command
  int kills = 0, before = 0, after = 0, torn = 0, unchecked = 0, stray = 0, monitored = 0;
  int left_logs = 0, logs_kept = 0, unnamed = 0, damaged_kept = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.command);
    // The two possible ends and the command's run time, from a run that is not killed.
    std::string probe = dir.file(std::string("probe-") + kind.command);
    fs::copy(base, probe);
    std::string error;
    std::string as_before = view(probe, "monitor.db", false, &error);
    std::string as_before_bare = view(probe, "monitor.db", true, &error);
    auto started = std::chrono::steady_clock::now();
    {
      Child whole(probe, admin_argv(kind.arguments));
      ASSERT_EQ(whole.wait_exit(120000), 0) << whole.err_tail();
    }
    long long run_ms = drills::elapsed_ms(started);
    std::string as_after = view(probe, "monitor.db", false, &error);
    std::string as_after_bare = view(probe, "monitor.db", true, &error);
    ASSERT_EQ(error, "");
    ASSERT_NE(as_before, as_after);
    for (int round = 0; round < rounds; ++round) {
      std::string data = dir.file(std::string(kind.command) + "-" + std::to_string(round));
      fs::copy(base, data);
      // Every other round a monitor checks the file every second meanwhile; its servers are
      // all down, so it stores every document each cycle.
      bool with_monitor = round % 2 == 1;
      std::optional<testing_support::NotesSim> sim;
      std::optional<Child> monitor;
      if (with_monitor) {
        sim.emplace(data + "/farm.json", R"({"servers": {}})");
        std::ofstream(data + "/notes.conf")
            << "probe_timeout_ms = 200\n[connections]\n* = " << sim->address() << "\n";
        monitor.emplace(data, drills::sentrel_argv("monitor.db", 1));
        ASSERT_TRUE(monitor->shows("kill-2999 **not responding**", 60000)) << monitor->out();
        ++monitored;
      }
      long long delay_us =
          std::uniform_int_distribution<long long>(0, std::max(1LL, run_ms) * 1000)(random);
      {
        Child command(data, admin_argv(kind.arguments));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        command.send_signal(SIGKILL);
        command.wait_exit(60000);
        std::string out = command.out();
        ++kills;
        std::set<std::string> expected = inputs;
        // The copy that a restore names before it puts the other in.
        for (auto at = out.find("monitor.before-restore-"); at != std::string::npos;
             at = out.find("monitor.before-restore-", at + 1)) {
          expected.insert(out.substr(at, out.find(".db", at) + 3 - at));
        }
        if (monitor) {
          monitor->send_signal(SIGTERM);
          EXPECT_EQ(monitor->wait_exit(), 0);
          EXPECT_EQ(monitor->out().find("Notes error"), std::string::npos) << monitor->out();
          monitor.reset();
          sim.reset();
        }
        std::string now = view(data, "monitor.db", with_monitor, &error);
        ASSERT_EQ(error, "");
        bool was_before = now == (with_monitor ? as_before_bare : as_before);
        bool was_after = now == (with_monitor ? as_after_bare : as_after);
        before += was_before;
        after += was_after;
        if (!was_before && !was_after && ++torn <= 3)
          ADD_FAILURE() << "round " << round << ", killed after " << delay_us
                        << " us: neither as before nor as after";
        left_logs += logs_left(data) > 0;
        for (const char* file : {"monitor.db", "copy.db"}) {
          CommandResult checked = admin(data, {"check", file});
          if (checked.out != "ok\n" && ++unchecked <= 3)
            ADD_FAILURE() << "round " << round << ": check " << file << " says " << checked.out
                          << checked.err;
        }
        // A kill after the restore began to keep the database as it was and before it said
        // so leaves that copy unnamed. Under its name it is whole and holds the database as it
        // was (a new kept copy is what a monitor takes for the mark of a restore).
        bool kept_unnamed = false, kept_torn = false;
        for (const std::string& name : strays(data, expected)) {
          // A kept copy cut short stays under its hidden partial name, which the next
          // restore removes; only a whole one takes its name.
          if (name.starts_with(".monitor.before-restore-") &&
              name.find(".partial") != std::string::npos) {
            expected.insert(name);
            continue;
          }
          if (!name.starts_with("monitor.before-restore-")) continue;
          expected.insert(name);
          if (!name.ends_with(".db")) continue;  // its journal or log
          kept_unnamed = true;
          std::string kept = view(data, name, with_monitor, &error);
          bool whole = error.empty() && admin(data, {"check", name}).out == "ok\n" &&
                       kept == (with_monitor ? as_before_bare : as_before);
          if (!whole) {
            kept_torn = true;
            std::printf("[ drill    ] %s round %d, killed after %lld us: the unnamed %s is not "
                        "the database as it was (%s)\n",
                        kind.command, round, delay_us, name.c_str(),
                        error.empty() ? "other documents" : error.c_str());
          }
          error.clear();
        }
        unnamed += kept_unnamed;
        damaged_kept += kept_torn;
        std::vector<std::string> left = strays(data, expected);
        // The next write takes the database's log back.
        if (fs::exists(data + "/monitor.db-wal")) {
          EXPECT_EQ(admin(data, {"add", "monitor.db", "server=after-kill"}).status, 0);
          if (fs::exists(data + "/monitor.db-wal") && ++logs_kept <= 3)
            ADD_FAILURE() << "round " << round << ": a write left the log of a kill in place";
        }
        if (!left.empty() && ++stray <= 3)
          ADD_FAILURE() << "round " << round << ", killed after " << delay_us << " us: "
                        << left.size() << " stray files: " << names_of(left)
                        << "; the command said: " << out;
      }
      fs::remove_all(data);
    }
    std::printf("[ drill    ] %s of %d documents takes %lld ms\n", kind.command, kDocuments,
                run_ms);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(damaged_kept, 0) << "a kept copy under its name is always the database as it was";
  EXPECT_EQ(unchecked, 0);
  EXPECT_EQ(stray, 0);
  EXPECT_EQ(logs_kept, 0);
  std::printf(
      "[ drill    ] %d kills (%d beside a monitor): %d as before, %d as after, %d torn, %d "
      "failed checks, %d with stray files (%d left a log of SQLite), %d left the kept copy unnamed (%d of them cut short)\n",
      kills, monitored, before, after, torn, unchecked, stray, left_logs, unnamed, damaged_kept);
}

}  // namespace
