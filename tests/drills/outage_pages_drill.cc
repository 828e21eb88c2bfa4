// Servers go down and come back on a script, cycle after cycle, while an administrator runs
// random operations on other documents of the same database (add, set, unset, remove, import,
// backup, restore). A command file logs every page. With the default alert settings every
// check of a down server pages once: no page for a server that was up at its check, none lost
// for one that was down, and every edit the tool acknowledged is in the database at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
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
using testing_support::wait_until;

constexpr int kServers = 40;
constexpr char kBanner[] = "Checking servers at ";

std::string flip_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "flip-%02d", i);
  return name;
}

// The farm: the flipping servers as `up` says, and every name an administrator adds (adm
// and five digits) up.
std::string farm(const std::vector<bool>& up) {
  json servers = json::object();
  for (int i = 0; i < kServers; ++i)
    servers[flip_name(i)] = {{"state", up[i] ? "up" : "down"}};
  json generated = json::array(
      {{{"prefix", "adm"}, {"count", 100000}, {"digits", 5}, {"server", json::object()}}});
  return json{{"servers", servers}, {"generated", generated}}.dump();
}

// Whether a server changes between two cycles.
bool pick_flip(std::mt19937& random) { return std::bernoulli_distribution(0.3)(random); }

// The part of `out` from the `cycle`-th banner (from 1) to the next.
std::string cycle_part(const std::string& out, int cycle) {
  std::size_t at = std::string::npos;
  for (int c = 0; c < cycle; ++c) {
    at = out.find(kBanner, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  std::size_t next = out.find(kBanner, at + 1);
  return out.substr(at, next == std::string::npos ? next : next - at);
}

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The administrator's documents as the drill expects them: server name to items.
using Model = std::map<std::string, std::map<std::string, std::string>>;

// Runs random operations one after another until `stop`, keeping `model` to what each
// acknowledged operation made; returns the number of operations, failures in `failures`.
class Administrator {
 public:
  Administrator(const std::string& data, unsigned seed) : data_(data), random_(seed) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop) step();
  }
  int operations() const { return operations_; }
  int operations_so_far() const { return done_; }
  const std::vector<std::string>& failures() const { return failures_; }
  const Model& model() const { return model_; }
  std::map<std::string, int> counts() const { return counts_; }

 private:
  CommandResult admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
    return testing_support::run_command(arguments, "", {{"NOTES_DATA", data_}}, 60000);
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string any_server() {
    auto at = model_.begin();
    std::advance(at, pick(static_cast<int>(model_.size())));
    return at->first;
  }
  std::string new_server() {
    char name[16];
    std::snprintf(name, sizeof name, "adm%05d", next_++ % 100000);
    return name;
  }
  void fail(const std::string& what, const CommandResult& result) {
    failures_.push_back(what + ": " + result.err);
  }

  void step() {
    static const char* kKinds[] = {"add", "set", "set", "set", "unset", "remove",
                                   "import", "backup", "restore"};
    std::string kind = kKinds[pick(9)];
    if (model_.empty() && kind != "import") kind = "add";
    if (kind == "restore" && backups_.empty()) kind = "backup";
    std::string value = std::to_string(operations_);
    std::string item = "k" + std::to_string(pick(5));
    CommandResult result;
    if (kind == "add") {
      std::string server = new_server();
      result = admin({"add", "monitor.db", "server=" + server, item + "=" + value});
      if (result.status == 0) model_[server] = {{item, value}};
    } else if (kind == "set") {
      std::string server = any_server();
      result = admin({"set", "monitor.db", server, item + "=" + value});
      if (result.status == 0) model_[server][item] = value;
    } else if (kind == "unset") {
      std::string server = any_server();
      if (model_[server].empty()) return;
      std::string name = model_[server].begin()->first;
      result = admin({"unset", "monitor.db", server, name});
      if (result.status == 0) model_[server].erase(name);
    } else if (kind == "remove") {
      std::string server = any_server();
      result = admin({"remove", "monitor.db", server});
      if (result.status == 0) model_.erase(server);
    } else if (kind == "import") {
      // Two new documents and, when there are any, an update of one.
      Model change;
      change[new_server()][item] = value;
      change[new_server()][item] = value;
      if (!model_.empty()) change[any_server()]["k9"] = value;
      std::string lines;
      for (const auto& [server, items] : change) {
        json line = {{"server", {{"kind", "text"}, {"values", {server}}}},
                     {"form", {{"kind", "text"}, {"values", {"server"}}}}};
        for (const auto& [name, text] : items)
          line[name] = {{"kind", "text"}, {"values", {text}}};
        lines += json{{"items", line}}.dump() + "\n";
      }
      std::ofstream(data_ + "/change.jsonl") << lines;
      result = admin({"import", "monitor.db", data_ + "/change.jsonl"});
      if (result.status == 0)
        for (const auto& [server, items] : change)
          for (const auto& [name, text] : items) model_[server][name] = text;
    } else if (kind == "backup") {
      std::string file = "backup-" + std::to_string(backups_.size()) + ".db";
      result = admin({"backup", "monitor.db", file});
      if (result.status == 0) backups_.emplace_back(file, model_);
    } else {
      const auto& [file, model] = backups_[pick(static_cast<int>(backups_.size()))];
      result = admin({"restore", "monitor.db", file});
      if (result.status == 0) model_ = model;
    }
    ++operations_;
    ++done_;
    ++counts_[kind];
    if (result.status != 0) fail(kind, result);
  }

  std::string data_;
  std::mt19937 random_;
  Model model_;
  std::vector<std::pair<std::string, Model>> backups_;
  std::map<std::string, int> counts_;
  std::vector<std::string> failures_;
  int operations_ = 0;
  std::atomic<int> done_{0};  // operations_, for the reader of another thread
  int next_ = 0;
};

TEST(OutagePagesDrill, EveryOutageIsPagedAndNoUpServerIs) {
  unsigned seed = drills::drill_seed();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempDir dir;
  drills::Layer layer(dir.path());
  std::vector<bool> up(kServers, true);
  testing_support::NotesSim sim(dir.file("farm.json"), farm(up));
  drills::write_settings(dir, "probe_timeout_ms = 300\n", "* = " + sim.address() + "\n");
  dir.write("serveralert.cmd", "#!/bin/sh\necho \"$1\" >> pages\n", true);
  for (int i = 0; i < kServers; ++i) layer.add_before(flip_name(i), {{"cmd_enabled", "1"}});
  Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));

  std::atomic<bool> stop{false};
  Administrator administrator(dir.path(), seed + 1);
  std::thread editing([&] { administrator.run(stop); });

  // Cycle by cycle: once every flipping server's line of the cycle is out, the farm of the
  // next cycle goes in, and notes-sim has it before that cycle begins (else the cycle is one
  // whose states the drill cannot tell, and the monitor's word stands for it).
  // Outages are paced to the administrator's operations, so that both counts are reached
  // together: a cycle ahead of the operations flips no server.
  const int target = drills::scaled(55);
  const int operations_target = drills::scaled(1000);
  int outages = 0, late = 0, wrong = 0, cycle = 0;
  std::map<std::string, int> down_checks;
  std::vector<bool> state = up;
  bool known = true, ending = false;
  for (;;) {
    ++cycle;
    std::string part;
    ASSERT_TRUE(wait_until(
        [&] {
          part = cycle_part(monitor.out(), cycle);
          for (int i = 0; i < kServers; ++i) {
            if (part.find("\n" + flip_name(i) + " ") == std::string::npos) return false;
          }
          return true;
        },
        60000))
        << "cycle " << cycle << ":\n" << part;
    for (int i = 0; i < kServers; ++i) {
      bool down = part.find("\n" + flip_name(i) + " **not responding**\n") != std::string::npos;
      down_checks[flip_name(i)] += down;
      if (known && down == state[i] && ++wrong <= 5)
        ADD_FAILURE() << "cycle " << cycle << ": " << flip_name(i) << " was "
                      << (state[i] ? "up" : "down") << ":\n" << part;
    }
    if (ending) break;
    std::vector<bool> next = state;
    int operations = administrator.operations_so_far();
    ending = outages >= target && operations >= operations_target;
    bool ahead = static_cast<long long>(outages) * operations_target >
                 static_cast<long long>(operations) * target;
    for (int i = 0; i < kServers; ++i) {
      // The last cycle has every server up, so that no page is under way at the stop.
      next[i] = ending ? true : (!ahead && pick_flip(random) ? !state[i] : state[i]);
      outages += state[i] && !next[i];
    }
    int reloads = occurrences(sim.err(), "farm reloaded");
    sim.write_farm(farm(next));
    ASSERT_TRUE(wait_until([&] { return occurrences(sim.err(), "farm reloaded") > reloads; }));
    known = monitor.count(kBanner) == cycle;
    late += !known;
    state = next;
  }
  stop = true;
  editing.join();
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(), 0);
  std::string out = monitor.out();
  EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;

  // The pages, once the command files of the last down checks have run.
  int down_total = 0;
  for (const auto& [server, downs] : down_checks) down_total += downs;
  auto pages_by_server = [&] {
    std::map<std::string, int> pages;
    std::ifstream in(dir.file("pages"));
    for (std::string line; std::getline(in, line);) ++pages[line];
    return pages;
  };
  std::map<std::string, int> pages;
  wait_until(
      [&] {
        pages = pages_by_server();
        int total = 0;
        for (const auto& [server, count] : pages) total += count;
        return total >= down_total;
      },
      20000);
  int false_pages = 0, lost_pages = 0;
  for (const auto& [server, count] : pages) {
    int downs = down_checks.count(server) ? down_checks[server] : 0;
    false_pages += std::max(0, count - downs);
  }
  for (const auto& [server, downs] : down_checks) {
    lost_pages += std::max(0, downs - (pages.count(server) ? pages[server] : 0));
  }
  EXPECT_EQ(wrong, 0) << "checks that saw a server otherwise than it was";
  EXPECT_EQ(false_pages, 0);
  EXPECT_EQ(lost_pages, 0);

  // Every acknowledged edit is there, and nothing the administrator removed.
  EXPECT_TRUE(administrator.failures().empty())
      << administrator.failures().size() << " operations failed, first: "
      << administrator.failures()[0];
  CommandResult exported = testing_support::run_command(
      {testing_support::bin_path("sentrel-admin"), "export", "monitor.db"}, "",
      {{"NOTES_DATA", dir.path()}});
  ASSERT_EQ(exported.status, 0) << exported.err;
  Model found;
  std::istringstream in(exported.out);
  for (std::string line; std::getline(in, line);) {
    json value = json::parse(line);
    if (!value.contains("items")) continue;
    std::string server = value["items"]["server"]["values"][0];
    if (!server.starts_with("adm")) continue;
    for (const auto& [name, item] : value["items"].items()) {
      if (name.size() == 2 && name[0] == 'k') found[server][name] = item["values"][0];
    }
    found.try_emplace(server);
  }
  int lost_edits = 0;
  for (const auto& [server, items] : administrator.model()) {
    auto at = found.find(server);
    if (at == found.end()) {
      lost_edits += static_cast<int>(items.size()) + 1;
      if (lost_edits <= 5) ADD_FAILURE() << server << " is gone";
      continue;
    }
    if (at->second != items && ++lost_edits <= 5)
      ADD_FAILURE() << server << " differs from what the tool acknowledged";
  }
  int unexpected = 0;
  for (const auto& [server, items] : found) unexpected += !administrator.model().count(server);
  EXPECT_EQ(lost_edits, 0);
  EXPECT_EQ(unexpected, 0) << "documents the administrator removed or never made";
  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");

  std::string kinds;
  for (const auto& [kind, count] : administrator.counts())
    kinds.append(" ").append(kind).append(" ").append(std::to_string(count));
  std::printf(
      "[ drill    ] %d cycles, %d outages of %d servers (%d cycles whose farm came late), %d "
      "down checks, %d pages: %d false, %d lost, %d checks that saw otherwise\n",
      cycle, outages, kServers, late, down_total,
      [&] {
        int total = 0;
        for (const auto& [server, count] : pages) total += count;
        return total;
      }(),
      false_pages, lost_pages, wrong);
  std::printf("[ drill    ] %d administrator operations (%s), %zu failed, %d edits lost\n",
              administrator.operations(), kinds.c_str() + 1, administrator.failures().size(),
              lost_edits);
}

}  // namespace
