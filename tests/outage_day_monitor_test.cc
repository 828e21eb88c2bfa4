// A day of outages on a script, compressed into cycles of a second: servers of notes-sim go
// down and come back, a statistic crosses its target and back, and a command file of each
// reaction logs every page with the cycle of the day it ran in. The day is run once by one
// monitor and once, on a database of its own, by two monitors of which the active is killed
// (or paused past its lease) in the middle of a cycle: the pages, each taken once by its id as
// a receiver that keeps the ids would, are the same, for the same server, reaction and outage
// in the same cycle, and they are those the script calls for. Under both reminder settings:
// the default (a page at every check that finds the problem) and one page per problem with
// its recovery.
//
// The script's cycles follow the monitor's: the farm of the next cycle goes in once a cycle
// has ended (the metrics file says so), every page decided so far has run and every monitor
// that checks is between two cycles, and notes-sim has it before the next cycle begins.
// Pages of the same cycle of the day for the same thing (the farm checked again, by a new
// active or in a cycle that began before a late script's farm) count once, and apart. SENTREL_DAY_CYCLES gives a longer day (default 48, which
// bounds the test to about a minute: the four days run at once).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/postgres_cluster.h"
#include "support/pty_process.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::PostgresCluster;
using testing_support::PtyProcess;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr int kLeaseMs = 5000;  // the shortest lease the settings take
constexpr int kRenewMs = 500;
constexpr char kBanner[] = "Checking servers at ";
constexpr char kCompleted[] = "\nsentrel_cycle_last_completed_timestamp_seconds ";
const std::vector<std::string> kServers = {"hub", "mail1", "mail2", "mail3", "mail4", "mail5"};
constexpr std::size_t kWithStatistic = 4;  // the first four: Server.Users > 100
constexpr int kTarget = 100;

int day_cycles() {
  if (const char* cycles = std::getenv("SENTREL_DAY_CYCLES"); cycles && *cycles)
    return std::max(8, std::atoi(cycles));
  return 48;
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The script: by cycle, then by server in kServers' order. In the cycle `turn`, the middle of
// the day, mail1 goes down and hub's statistic crosses its target, so that pages are due
// while the active monitor is killed or paused.
struct Day {
  std::vector<std::vector<bool>> up;
  std::vector<std::vector<int>> users;
  int turn = 0;
};

Day script_day(int cycles, unsigned seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution flips(0.12), crosses(0.2);
  Day day;
  day.turn = cycles / 2;
  std::vector<bool> up(kServers.size(), true);
  std::vector<int> users(kServers.size(), 40);
  for (int c = 0; c < cycles; ++c) {
    for (std::size_t s = 0; s < kServers.size() && c > 0; ++s) {
      if (flips(random)) up[s] = !up[s];
      if (crosses(random))
        users[s] = users[s] > kTarget ? 20 + static_cast<int>(random() % 60)
                                      : 120 + static_cast<int>(random() % 60);
      else if (users[s] > kTarget)
        users[s] = 120 + static_cast<int>(random() % 60);  // beyond, at another value
    }
    if (c == day.turn - 1) {
      up[0] = up[1] = true;
      users[0] = 40;
    }
    if (c == day.turn) {
      up[1] = false;
      users[0] = 150;
    }
    day.up.push_back(up);
    day.users.push_back(users);
  }
  return day;
}

std::string farm(const Day& day, int cycle) {
  json servers = json::object();
  for (std::size_t s = 0; s < kServers.size(); ++s) {
    servers[kServers[s]] = {{"state", day.up[cycle][s] ? "up" : "down"},
                            {"stats", {{"Server.Users", std::to_string(day.users[cycle][s])}}}};
  }
  return json{{"servers", servers}}.dump();
}

std::string users_message(int users) { return "Server.Users_is_" + std::to_string(users); }

// A page as the script tells it: "cycle C: SERVER REACTION OUTAGE", where OUTAGE is the
// server's outage or its statistic's problem (counted from 1 in the day) the page is for.
std::string page_text(int cycle, const std::string& server, const std::string& reaction,
                      const std::string& outage) {
  return "cycle " + std::to_string(cycle) + ": " + server + " " + reaction + " " + outage;
}

// What the day pages: with `once` (alert_repeat_cycles = 0, recovery_alerts = on) a page
// when a problem begins and one when it ends; otherwise one at every check that finds it.
// `outage_of` learns, for a page logged as (cycle, server, reaction, message), the outage.
class Script {
 public:
  Script(const Day& day, bool once) {
    for (std::size_t s = 0; s < kServers.size(); ++s) {
      const std::string& server = kServers[s];
      bool down = false, beyond = false;
      int outages = 0, problems = 0;
      for (std::size_t c = 0; c < day.up.size(); ++c) {
        const int cycle = static_cast<int>(c);
        const std::string outage = "outage " + std::to_string(outages + !down);
        if (!day.up[c][s]) {
          if (!down) ++outages;
          if (!once || !down) add(cycle, server, "serveralert", "-", outage);
          down = true;
          continue;
        }
        if (down && once) add(cycle, server, "serverrecovery", "-", outage);
        down = false;
        if (s >= kWithStatistic) continue;
        const int users = day.users[c][s];
        const std::string message = users_message(users);
        if (users > kTarget) {
          if (!beyond) ++problems;
          const std::string problem = "Server.Users problem " + std::to_string(problems);
          if (!once || !beyond) add(cycle, server, "statisticalert", message, problem);
          beyond = true;
        } else if (beyond) {
          const std::string problem = "Server.Users problem " + std::to_string(problems);
          if (once) add(cycle, server, "statisticrecovery", message, problem);
          beyond = false;
        }
      }
    }
    std::sort(pages_.begin(), pages_.end());
  }
  const std::vector<std::string>& pages() const { return pages_; }
  // The script's words for a logged page; "not called for: ..." for one it does not call for.
  std::string outage_of(int cycle, const std::string& server, const std::string& reaction,
                        const std::string& message) const {
    auto at = outages_.find(key(cycle, server, reaction, message));
    if (at != outages_.end()) return at->second;
    return page_text(cycle, server, reaction, "not called for: " + message);
  }

 private:
  static std::string key(int cycle, const std::string& server, const std::string& reaction,
                         const std::string& message) {
    return std::to_string(cycle) + " " + server + " " + reaction + " " + message;
  }
  void add(int cycle, const std::string& server, const std::string& reaction,
           const std::string& message, const std::string& outage) {
    pages_.push_back(page_text(cycle, server, reaction, outage));
    outages_[key(cycle, server, reaction, message)] = pages_.back();
  }

  std::vector<std::string> pages_;
  std::map<std::string, std::string> outages_;
};

// What one run of the day saw.
struct Outcome {
  std::vector<std::string> pages;  // the script's words for each page id, sorted
  int ids = 0;                     // page ids run
  int twice_inside = 0;  // ids run again by the new active, after the old one ran them
  int twice_outside = 0;
  int checked_again = 0;  // new ids for a page the same cycle of the day had already
  bool turn_mid_cycle = false;  // the kill or pause came before the cycle's end
  long long take_over_ms = -1;  // from the kill or pause to the new active's first cycle
  int resumed_pages = 0;        // pages run by the paused monitor once resumed
  bool stood_by = false;        // the paused monitor stood by once resumed
  std::string failure;          // what went otherwise than scripted; empty: nothing
};

enum class Turn { kNone, kKill, kPause };

// One run of the day on the database `name` of the cluster: one monitor, or two with the
// turn taken on the active one.
class DayRun {
 public:
  DayRun(PostgresCluster& cluster, const std::string& name, const Day& day, bool once,
         Turn turn, unsigned seed)
      : cluster_(cluster), name_(name), day_(day), once_(once), turn_(turn), random_(seed) {
    cluster_.create_database(name_);
    databases_ = "[databases]\nmonitor.db = " + cluster_.conninfo(name_) + "\n";
    dir_.write("notes.conf", databases_);
    testing_support::run_admin(dir_.path(), {"init", "monitor.db"});
    for (std::size_t s = 0; s < kServers.size(); ++s) {
      std::vector<std::string> add = {"add", "monitor.db", "server=" + kServers[s], "status=1",
                                      "cmd_enabled=1"};
      if (s < kWithStatistic) {
        add.insert(add.end(), {"stat_name=Server.Users", "stat_value=" + std::to_string(kTarget),
                               "stat_compare=>"});
      }
      testing_support::run_admin(dir_.path(), add);
    }
    dir_.write("cycle", "0\n");
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm(day_, 0));
    prepare("m0");
    if (turn_ != Turn::kNone) prepare("m1");
  }

  Outcome run() {
    Outcome outcome;
    outcome.failure = drive(outcome);
    for (auto& monitor : monitors_) {
      if (monitor->wait_exit(0)) continue;
      kill(monitor->pid(), SIGCONT);
      monitor->press('q');
      if (monitor->wait_exit() != 0 && outcome.failure.empty())
        outcome.failure = "a monitor did not stop in order:\n" + monitor->output();
    }
    read_pages(outcome);
    return outcome;
  }

 private:
  // The data directory of the monitor `tag`: its settings, and a command file of each
  // reaction that logs "TAG CYCLE ID REACTION SERVER MESSAGE". Made before any thread of the
  // test starts programs: a program started while a command file is open for writing would
  // hold it open, and it could not be run ("Text file busy").
  void prepare(const std::string& tag) {
    std::filesystem::create_directories(dir_.file(tag));
    dir_.write(tag + "/notes.conf",
               "lease_ms = " + std::to_string(kLeaseMs) + "\nlease_renew_ms = " +
                   std::to_string(kRenewMs) + "\nmetrics_file = sentrel.prom\n" +
                   (once_ ? "alert_repeat_cycles = 0\nrecovery_alerts = on\n" : "") +
                   databases_ + "[connections]\n* = " + sim_->address() + "\n");
    for (const char* reaction :
         {"serveralert", "statisticalert", "serverrecovery", "statisticrecovery"}) {
      dir_.write(tag + "/" + reaction + ".cmd",
                 "#!/bin/sh\nprintf '%s %s %s %s %s %s\\n' " + tag + " \"$(cat '" +
                     dir_.file("cycle") + "')\" \"$SENTREL_PAGE_ID\" " + reaction +
                     " \"$1\" \"${3:--}\" >> '" + dir_.file("pages.log") + "'\n",
                 true);
    }
  }

  std::unique_ptr<PtyProcess> start(const std::string& tag) {
    return std::make_unique<PtyProcess>(
        std::vector<std::string>{bin_path("sentrel"), "monitor.db", "1"},
        testing_support::PtyOptions::in(dir_.file(tag)));
  }

  struct Line {
    std::string tag;
    int cycle = 0;
    std::string id, reaction, server, message;
  };
  std::vector<Line> lines() {
    std::vector<Line> lines;
    std::istringstream text(dir_.read("pages.log"));
    Line line;
    while (text >> line.tag >> line.cycle >> line.id >> line.reaction >> line.server >>
           line.message)
      lines.push_back(line);
    return lines;
  }

  std::string completed(std::size_t monitor) const {
    std::string text;
    try {
      text = "\n" + dir_.read("m" + std::to_string(monitor) + "/sentrel.prom");
    } catch (...) {
      return "";
    }
    std::size_t at = text.find(kCompleted);
    if (at == std::string::npos) return "";
    at += sizeof kCompleted - 1;
    return text.substr(at, text.find('\n', at) - at);
  }
  std::vector<int> banners() {
    std::vector<int> counts;
    for (auto& monitor : monitors_) counts.push_back(count_of(monitor->output(), kBanner));
    return counts;
  }
  // Takes note of the cycles that ended since the last call: each monitor's banners at the
  // moment its metrics file changed (its next cycle begins a wait later, so the count is
  // that of the cycle that ended when the script looks often, as every wait of it does).
  // The banners now.
  std::vector<int> observe() {
    std::vector<int> now = banners();
    done_.resize(monitors_.size(), 0);
    last_completed_.resize(monitors_.size());
    for (std::size_t m = 0; m < monitors_.size(); ++m) {
      std::string completed_now = completed(m);
      if (completed_now == last_completed_[m]) continue;
      last_completed_[m] = completed_now;
      done_[m] = now[m];
    }
    return now;
  }
  // Whether every monitor that may check is between two cycles (the one killed or paused
  // is out of it).
  bool between_cycles() {
    std::vector<int> now = observe();
    for (std::size_t m = turned_ ? 1 : 0; m < monitors_.size(); ++m)
      if (now[m] != done_[m]) return false;
    return true;
  }

  // The last of what each monitor showed, for a failure's message.
  std::string outputs() {
    std::string text;
    for (std::size_t m = 0; m < monitors_.size(); ++m) {
      const std::string& shown = monitors_[m]->output();
      text += "\nm" + std::to_string(m) + " showed:\n" +
              shown.substr(shown.size() > 3000 ? shown.size() - 3000 : 0);
    }
    return text;
  }

  // Every page recorded in the database has run (its line is in the log).
  bool all_pages_ran() {
    std::set<std::string> ran;
    for (const Line& line : lines()) ran.insert(line.id);
    std::istringstream ids(cluster_.query("SELECT page_id FROM pages", name_));
    for (std::string id; ids >> id;)
      if (!ran.count(id)) return false;
    return true;
  }

  // Runs the day; what went otherwise than scripted, or "".
  std::string drive(Outcome& outcome) {
    monitors_.push_back(start("m0"));
    if (!monitors_[0]->shows(kBanner)) return "no cycle:\n" + monitors_[0]->output();
    if (turn_ != Turn::kNone) {
      monitors_.push_back(start("m1"));
      if (!monitors_[1]->shows("standing by: monitor.db is watched by "))
        return "no standby:\n" + monitors_[1]->output();
    }
    std::vector<int> at_reload(monitors_.size(), 0);
    const int cycles = static_cast<int>(day_.up.size());
    for (int cycle = 0; cycle < cycles; ++cycle) {
      if (cycle > 0) {
        // The farm of this cycle, in notes-sim between two cycles of the monitor. A script
        // that came late finds a cycle of the farm before under way: that one ends first (it
        // checks that farm once more, and pages nothing the cycle had not paged).
        if (!wait_until([&] { return between_cycles(); }, 30000))
          return "no monitor ended its cycle before cycle " + std::to_string(cycle) + outputs();
        std::vector<int> before = observe();
        dir_.write("cycle.new", std::to_string(cycle) + "\n");
        std::filesystem::rename(dir_.file("cycle.new"), dir_.file("cycle"));
        const int reloads = count_of(sim_->err(), "farm reloaded");
        sim_->write_farm(farm(day_, cycle));
        if (!wait_until([&] {
              observe();
              return count_of(sim_->err(), "farm reloaded") > reloads;
            }))
          return "notes-sim did not take the farm of cycle " + std::to_string(cycle);
        at_reload = observe();
        if (at_reload != before)
          return "the farm of cycle " + std::to_string(cycle) + " came while a cycle began";
      }
      if (cycle == day_.turn && turn_ != Turn::kNone) take_turn(outcome);
      // Its end: a cycle begun since the farm went in has ended, and every page it decided
      // has run.
      bool ended = wait_until(
          [&] {
            std::vector<int> now = observe();
            if (turned_ && outcome.take_over_ms < 0 && now[1] > 0)
              outcome.take_over_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - *turned_)
                                         .count();
            for (std::size_t m = 0; m < monitors_.size(); ++m) {
              if (done_[m] > at_reload[m]) return true;
            }
            return false;
          },
          kLeaseMs + 40000);
      if (!ended) return "cycle " + std::to_string(cycle) + " did not end" + outputs();
      if (cycle == day_.turn && turn_ != Turn::kNone) {
        if (std::string failure = after_turn(outcome); !failure.empty()) return failure;
      }
      if (!wait_until(
              [&] {
                observe();
                return all_pages_ran();
              },
              20000))
        return "the pages of cycle " + std::to_string(cycle) + " did not all run: recorded " +
               cluster_.query("SELECT page_id, done_ms, command FROM pages", name_) +
               "\nlogged:\n" + dir_.read("pages.log") + outputs();
    }
    if (turn_ == Turn::kPause)
      outcome.stood_by = monitors_[0]->shows("standing by: monitor.db is watched by ", 30000);
    return "";
  }

  // In the turn's cycle: once the active ran a page of it, at a random moment soon after.
  void take_turn(Outcome& outcome) {
    const std::string before = completed(0);
    wait_until(
        [&] {
          for (const Line& line : lines())
            if (line.tag == "m0" && line.cycle == day_.turn) return true;
          return false;
        },
        20000);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random_)));
    kill(monitors_[0]->pid(), turn_ == Turn::kKill ? SIGKILL : SIGSTOP);
    turned_ = std::chrono::steady_clock::now();
    outcome.turn_mid_cycle = completed(0) == before;
    if (turn_ == Turn::kKill) monitors_[0]->wait_exit();
  }

  // Once the turn's cycle ended: how soon the standby took over (a kill or pause after the
  // cycle's end has it take over with a cycle of the same farm, which is then the turn's
  // cycle checked again); a paused monitor resumed. What went otherwise, or "".
  std::string after_turn(Outcome& outcome) {
    if (!wait_until([&] { return count_of(monitors_[1]->output(), kBanner) > 0; },
                    kLeaseMs + 30000))
      return "the standby did not take over:\n" + monitors_[1]->output();
    if (outcome.take_over_ms < 0)
      outcome.take_over_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - *turned_)
                                 .count();
    if (!wait_until(
            [&] {
              observe();
              return done_[1] > 0;
            },
            30000))
      return "the new active's first cycle did not end:\n" + monitors_[1]->output();
    if (turn_ != Turn::kPause) return "";
    resumed_at_ = static_cast<int>(lines().size());
    kill(monitors_[0]->pid(), SIGCONT);  // it stands by, as the day's end checks
    return "";
  }

  void read_pages(Outcome& outcome) {
    const Script script(day_, once_);
    std::map<std::string, std::vector<std::string>> runners;
    std::set<std::string> seen;  // the script's words of the pages so far
    const std::vector<Line> logged = lines();
    for (std::size_t i = 0; i < logged.size(); ++i) {
      const Line& line = logged[i];
      if (turn_ == Turn::kPause && resumed_at_ >= 0 && static_cast<int>(i) >= resumed_at_ &&
          line.tag == "m0")
        ++outcome.resumed_pages;
      runners[line.id].push_back(line.tag);
      if (runners[line.id].size() > 1) continue;  // a receiver keeps the ids it has seen
      std::string text = script.outage_of(line.cycle, line.server, line.reaction, line.message);
      if (!seen.insert(text).second) {
        // The same farm checked once more: by the new active, what the old one had checked
        // in the turn's cycle; or in a cycle that began before the script's farm went in.
        ++outcome.checked_again;
        continue;
      }
      outcome.pages.push_back(text);
    }
    std::sort(outcome.pages.begin(), outcome.pages.end());
    outcome.ids = static_cast<int>(runners.size());
    const std::string said = monitors_.size() > 1 ? monitors_[1]->output() : "";
    for (const auto& [id, by] : runners) {
      if (by.size() < 2) continue;
      bool inside = by.size() == 2 && by[0] == "m0" && by[1] == "m1" &&
                    said.find("page " + id) != std::string::npos;
      ++(inside ? outcome.twice_inside : outcome.twice_outside);
    }
  }

  PostgresCluster& cluster_;
  std::string name_;
  const Day& day_;
  bool once_;
  Turn turn_;
  std::mt19937 random_;
  TempDir dir_;
  std::string databases_;
  std::unique_ptr<NotesSim> sim_;
  std::vector<std::unique_ptr<PtyProcess>> monitors_;
  std::optional<std::chrono::steady_clock::time_point> turned_;  // the kill or pause
  int resumed_at_ = -1;
  std::vector<std::string> last_completed_;  // by monitor: its metrics' last cycle end
  std::vector<int> done_;  // by monitor: the banners of its cycles that ended
};

std::string listed(const std::vector<std::string>& pages) {
  std::string text;
  for (const std::string& page : pages) text.append("  ").append(page).append("\n");
  return text;
}

// The pages of `got` that `want` lacks and those it has more, each with its count.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                      std::back_inserter(extra));
  return "missing:\n" + listed(missing) + "more:\n" + listed(extra);
}

// Both settings, each run by one monitor and by a pair, the four days at once.
TEST(OutageDayTest, TwoMonitorsOnOneDatabasePageExactlyAsOne) {
  auto& cluster = PostgresCluster::shared();
  // SENTREL_DAY_SEED replays the day of a seed that a failure named.
  const char* replay = std::getenv("SENTREL_DAY_SEED");
  const unsigned seed =
      replay ? static_cast<unsigned>(std::stoul(replay))
             : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Day day = script_day(day_cycles(), seed);
  struct Case {
    const char* name;
    bool once;
    Turn turn;
  };
  const std::vector<Case> cases = {{"d_every_one", false, Turn::kNone},
                                   {"d_every_pair", false, Turn::kKill},
                                   {"d_once_one", true, Turn::kNone},
                                   {"d_once_pair", true, Turn::kPause}};
  std::vector<std::unique_ptr<DayRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i)
    runs.push_back(std::make_unique<DayRun>(cluster, cases[i].name, day, cases[i].once,
                                            cases[i].turn, seed + static_cast<unsigned>(i)));
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&outcomes, &runs, i] { outcomes[i] = runs[i]->run(); });
  for (std::thread& thread : threads) thread.join();

  for (std::size_t pair = 1; pair < cases.size(); pair += 2) {
    const Case& which = cases[pair];
    const Outcome& one = outcomes[pair - 1];
    const Outcome& two = outcomes[pair];
    const std::vector<std::string> scripted = Script(day, which.once).pages();
    SCOPED_TRACE(which.once ? "one page per problem, with recoveries" : "the default settings");
    ASSERT_EQ(one.failure, "");
    ASSERT_EQ(two.failure, "");
    EXPECT_EQ(one.pages, scripted) << difference(scripted, one.pages);
    EXPECT_EQ(two.pages, one.pages) << difference(one.pages, two.pages);
    EXPECT_EQ(one.twice_inside + one.twice_outside, 0);
    EXPECT_EQ(two.twice_outside, 0);
    EXPECT_LE(two.twice_inside, 1);
    // A page per problem is decided once, in the store of its memory: the same farm checked
    // again (by the new active in the turn's cycle) finds the problem known and pages
    // nothing. With a page at every check it pages that check.
    if (which.once) {
      EXPECT_EQ(one.checked_again, 0);
      EXPECT_EQ(two.checked_again, 0);
    }
    if (which.turn == Turn::kPause) {
      EXPECT_TRUE(two.stood_by);
      EXPECT_EQ(two.resumed_pages, 0);
    }
    EXPECT_GE(two.take_over_ms, 0);
    std::printf(
        "[ day      ] %s, %d cycles (the %s in cycle %d, %s the cycle's end; take-over %lld "
        "ms): one monitor %zu pages (%d ids), the pair %zu pages (%d ids, %d run again by the "
        "new active inside the window between run and mark, %d outside it, %d more for a farm "
        "checked again)%s\n",
        which.once ? "one page per problem with recoveries" : "a page at every check",
        day_cycles(), which.turn == Turn::kKill ? "kill" : "pause", day.turn,
        two.turn_mid_cycle ? "before" : "after", two.take_over_ms, one.pages.size(), one.ids,
        two.pages.size(), two.ids, two.twice_inside, two.twice_outside, two.checked_again,
        two.pages == one.pages ? ", the same pages" : ", OTHER PAGES");
  }
}

}  // namespace
