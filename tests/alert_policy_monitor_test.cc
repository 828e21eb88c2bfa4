// The real sentrel driven through a day of outages, one cycle per run (a byte waits on its
// standard input), with each alert setting: the exact sequence of agent runs and command
// files it gives, cycle by cycle, counted as an on-call administrator counts pages. Every run
// is a restart of the monitor, so what it remembers lives in the server documents alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/reaction_farm.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::bin_path;
using testing_support::matches_whole;
using testing_support::replace_matches;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

// The day, one letter a cycle. mail1: "U" answers, "D" down. hub's statistic Users (alerting
// above 100): "W" within (5), "B" beyond (500), "?" a reply without a value.
constexpr const char* kMail1 = "UDDDUDDDDDDDDDDU";
constexpr const char* kHub = "WBBBWB??BBW?WWWW";

// The farm of one cycle (from 1); the server "gen" tells which farm notes-sim serves.
std::string farm_of(int cycle) {
  json hub = json::object();
  switch (kHub[cycle - 1]) {
    case 'W':
      hub["stats"] = {{"Users", "5"}};
      break;
    case 'B':
      hub["stats"] = {{"Users", "500"}};
      break;
    default:
      hub["replies"] = {{"show stat Users", "no value here\r\n"}};
      break;
  }
  json mail1 = {{"state", kMail1[cycle - 1] == 'U' ? "up" : "down"}};
  json gen = {{"stats", {{"Gen", std::to_string(cycle)}}}};
  return json{{"servers", {{"hub", hub}, {"mail1", mail1}, {"gen", gen}}}}.dump();
}

// A farm for the tests: the monitoring database with hub and mail1, agents and command files
// that write down every reaction, and a session of the test's own to read it all.
class AlertFarm : public testing_support::ReactionFarm {
 public:
  explicit AlertFarm(const std::string& settings) : ReactionFarm(farm_of(1), settings) {
    create_database("monitor.db");
    LNDatabase db = database();
    testing_support::TextItems common = {
        {"status", "1"}, {"agent_enabled", "1"}, {"cmd_enabled", "1"}};
    auto add = [&](testing_support::TextItems items) {
      items.insert(items.end(), common.begin(), common.end());
      return testing_support::add_server_document(db, items);
    };
    mail1_ = add({{"server", "mail1"}});
    hub_ = add(
        {{"server", "hub"}, {"stat_name", "Users"}, {"stat_value", "100"}, {"stat_compare", ">"}});
    for (const char* agent :
         {"(Server Alert)", "(Statistic Alert)", "(Server Recovery)", "(Statistic Recovery)"})
      set_agent(db, agent, dir().file("agent.sh"), {agent});
    close_database(db);
    for (const char* file :
         {"serveralert.cmd", "statisticalert.cmd", "serverrecovery.cmd", "statisticrecovery.cmd"})
      dir().write(file, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> commands.log\n", true);
  }

  // Serves the farm of `cycle` and waits until notes-sim does.
  void serve(int cycle) { ReactionFarm::serve(farm_of(cycle), cycle); }

  // One cycle of sentrel in the data directory: its console output, and the reactions it set
  // off in order ("A" alert, "R" recovery, the server, a statistic's message), each agent run
  // checked against its command file.
  struct Cycle {
    std::string out;
    std::string reactions;
  };
  Cycle run_one_cycle() {
    auto result = run_cycle("monitor.db");
    Cycle cycle;
    cycle.out = replace_matches(result.out, "[0-9]+ms\n", "Nms\n");
    std::vector<std::string> agents = agent_reactions(), commands;
    // The command files run detached: wait for one per agent run.
    EXPECT_TRUE(wait_until([&] { return command_reactions().size() >= agents.size(); }));
    commands = command_reactions();
    for (std::size_t i = 0; i < agents.size(); ++i) cycle.reactions += (i ? ", " : "") + agents[i];
    std::sort(agents.begin(), agents.end());
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, agents);
    dir().write("agent.log", "");
    dir().write("commands.log", "");
    return cycle;
  }

  json items(std::int64_t id) {
    LNDatabase db = database();
    LNDocument document;
    open_document_by_id(db, id, document);
    json result = json::parse(items_json(document));
    close_database(db);
    return result;
  }

  // sentrel-admin in the data directory; expects it to succeed and gives its output.
  std::string admin(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {bin_path("sentrel-admin")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run_command(argv, "", {{"NOTES_DATA", dir().path()}});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // The agent runs `commands` (shell) at its first run alone, then writes the run down as
  // ever (unless the commands ended it).
  void at_first_agent_run(const std::string& commands) {
    std::string logging = testing_support::kLoggingAgentScript;
    std::string agent = "#!/bin/sh\nif [ ! -e first.run ]; then : > first.run; ";
    agent.append(commands).append("; fi\n").append(logging, logging.find('\n') + 1);
    dir().write("agent.sh", agent, true);
  }

  // The agent runs written down so far, as run_one_cycle gives them, in order.
  std::vector<std::string> agent_runs() { return agent_reactions(); }

  std::int64_t mail1() const { return mail1_; }
  std::int64_t hub() const { return hub_; }

 private:
  LNDatabase database() {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    return db;
  }

  std::vector<std::string> agent_reactions() {
    std::vector<std::string> result;
    for (const testing_support::AgentRun& run : testing_support::agent_runs(dir())) {
      json items = run.items;
      std::string reaction = run.agent.find("Recovery") != std::string::npos ? "R " : "A ";
      reaction += items["server"]["values"][0].get<std::string>();
      for (const char* message : {"stat_alert", "stat_recovery"})
        if (items.contains(message))
          reaction.append(" ").append(items[message]["values"][0].get<std::string>());
      result.push_back(reaction);
    }
    return result;
  }

  // "statisticalert.cmd hub 9:5:3 Users_is_500" reads "A hub Users is 500".
  std::vector<std::string> command_reactions() {
    std::vector<std::string> result;
    for (const std::string& line : testing_support::lines_of_file(dir(), "commands.log")) {
      std::istringstream words(line);
      std::string file, server, time, message;
      words >> file >> server >> time >> message;
      EXPECT_TRUE(matches_whole(time, "[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}")) << line;
      std::replace(message.begin(), message.end(), '_', ' ');
      bool statistic = file.starts_with("statistic");
      EXPECT_EQ(!message.empty(), statistic) << line;
      result.push_back((file.find("recovery") != std::string::npos ? "R " : "A ") + server +
                       (statistic ? " " + message : ""));
    }
    return result;
  }

  std::int64_t mail1_ = 0, hub_ = 0;
};

struct Case {
  const char* name;
  const char* settings;
  // "CYCLE: reactions" for each cycle that set any off, in order.
  std::vector<std::string> reactions;
  // A cycle and a piece of its console output.
  int cycle;
  const char* console;
};

const Case kCases[] = {
    {"Defaults",
     "",
     {"2: A hub Users is 500, A mail1", "3: A hub Users is 500, A mail1",
      "4: A hub Users is 500, A mail1", "6: A hub Users is 500, A mail1", "7: A mail1",
      "8: A mail1", "9: A hub Users is 500, A mail1", "10: A hub Users is 500, A mail1",
      "11: A mail1", "12: A mail1", "13: A mail1", "14: A mail1", "15: A mail1"},
     2,
     "hub responded in Nms\n"
     "    statistic Users 500 [target > 100] ** STATISTIC ALERT **\n"
     "mail1 **not responding**\n"
     "program stopped\n"},
    {"AfterThreeFailures",
     "alert_after_failures = 3",
     {"2: A hub Users is 500", "3: A hub Users is 500", "4: A hub Users is 500, A mail1",
      "6: A hub Users is 500", "8: A mail1", "9: A hub Users is 500, A mail1",
      "10: A hub Users is 500, A mail1", "11: A mail1", "12: A mail1", "13: A mail1", "14: A mail1",
      "15: A mail1"},
     3,
     "mail1 **not responding**\n    alert held back: 2 of 3 failed checks\nprogram stopped\n"},
    {"OncePerProblem",
     "alert_repeat_cycles = 0",
     {"2: A hub Users is 500, A mail1", "6: A hub Users is 500, A mail1"},
     3,
     "    statistic Users 500 [target > 100] ** STATISTIC ALERT **\n"
     "    alert held back: raised already\n"
     "mail1 **not responding**\n"
     "    alert held back: raised already\n"},
    {"EveryFourCycles",
     "alert_repeat_cycles = 4",
     {"2: A hub Users is 500, A mail1", "6: A hub Users is 500, A mail1",
      "10: A hub Users is 500, A mail1", "14: A mail1"},
     9,
     "    statistic Users 500 [target > 100] ** STATISTIC ALERT **\n"
     "    alert held back: raised already\n"},
    {"Recoveries",
     "recovery_alerts = on",
     {"2: A hub Users is 500, A mail1", "3: A hub Users is 500, A mail1",
      "4: A hub Users is 500, A mail1", "5: R hub Users is 5, R mail1",
      "6: A hub Users is 500, A mail1", "7: A mail1", "8: A mail1",
      "9: A hub Users is 500, A mail1", "10: A hub Users is 500, A mail1",
      "11: R hub Users is 5, A mail1", "12: A mail1", "13: A mail1", "14: A mail1", "15: A mail1",
      "16: R mail1"},
     5,
     "hub responded in Nms\n"
     "    statistic Users 5 [target > 100]\n"
     "    ** STATISTIC RECOVERY **\n"
     "mail1 responded in Nms\n"
     "    ** SERVER RECOVERY **\n"
     "program stopped\n"},
    {"ConfirmedOnceWithRecoveries",
     "alert_after_failures = 3\nalert_repeat_cycles = 0\nrecovery_alerts = on",
     {"2: A hub Users is 500", "4: A mail1", "5: R hub Users is 5, R mail1",
      "6: A hub Users is 500", "8: A mail1", "11: R hub Users is 5", "16: R mail1"},
     16,
     "mail1 responded in Nms\n    ** SERVER RECOVERY **\nprogram stopped\n"},
    // The decisions are the main thread's, in view order, with exchanges run ahead too.
    {"ParallelChecks",
     "parallel_checks = 8\nalert_after_failures = 3\nalert_repeat_cycles = 0\n"
     "recovery_alerts = on",
     {"2: A hub Users is 500", "4: A mail1", "5: R hub Users is 5, R mail1",
      "6: A hub Users is 500", "8: A mail1", "11: R hub Users is 5", "16: R mail1"},
     7,
     "mail1 **not responding**\n    alert held back: 2 of 3 failed checks\nprogram stopped\n"},
};

class AlertPolicyMonitorTest : public testing::TestWithParam<Case> {};

TEST_P(AlertPolicyMonitorTest, ADayOfOutagesGivesTheseReactions) {
  const Case& c = GetParam();
  AlertFarm farm(c.settings);
  std::set<std::string> configured;
  for (std::int64_t id : {farm.mail1(), farm.hub()}) {
    json items = farm.items(id);
    for (const auto& [name, value] : items.items()) configured.insert(name);
  }
  std::vector<std::string> reactions;
  const int cycles = static_cast<int>(std::string(kMail1).size());
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    if (cycle > 1) farm.serve(cycle);
    AlertFarm::Cycle run = farm.run_one_cycle();
    if (!run.reactions.empty()) reactions.push_back(std::to_string(cycle) + ": " + run.reactions);
    if (cycle == c.cycle) {
      EXPECT_NE(run.out.find(c.console), std::string::npos) << run.out;
    }
    if (std::string(c.settings).empty()) {
      // The defaults: the console of today, and documents holding today's items alone.
      EXPECT_EQ(run.out.find("held back"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("RECOVERY"), std::string::npos) << run.out;
      for (std::int64_t id : {farm.mail1(), farm.hub()}) {
        json items = farm.items(id);
        for (const auto& [name, value] : items.items()) {
          EXPECT_TRUE(configured.count(name) || name == "status" || name == "server_check_dt" ||
                      name == "server_response_ms" || name == "stat_result")
              << name;
        }
      }
    }
  }
  EXPECT_EQ(reactions, c.reactions);
  if (!std::string(c.settings).empty()) {
    // The day ends with both servers well: only the counts are left.
    json mail1 = farm.items(farm.mail1());
    EXPECT_EQ(mail1["checked_cycles"]["values"], json({cycles}));
    EXPECT_EQ(mail1["failed_checks"]["values"], json::array({0}));
    for (const char* name : {"server_alert_cycle", "stat_alert_names", "stat_alert_cycles"}) {
      EXPECT_FALSE(mail1.contains(name)) << name;
      EXPECT_FALSE(farm.items(farm.hub()).contains(name)) << name;
    }
  }
}

// How many cycles the background monitor of `dir` has begun: the banners in its out.txt.
std::size_t cycles_begun(const TempDir& dir) {
  std::string out = dir.read("out.txt");
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find("Checking servers at", at)) != std::string::npos; ++at)
    ++count;
  return count;
}

// A monitor that runs several cycles of an outage and is stopped, then started again: the
// outage was announced once, and its end after the restart still is.
TEST(AlertPolicyRestartTest, AnOutageAnnouncedBeforeARestartIsNotAnnouncedAgainButItsEndIs) {
  AlertFarm farm("alert_repeat_cycles = 0\nrecovery_alerts = on");
  farm.serve(2);  // mail1 down, hub beyond its target
  pid_t pid = testing_support::start_monitor(farm.dir());
  ASSERT_GT(pid, 0);
  auto cycles_done = [&] { return cycles_begun(farm.dir()); };
  // The fourth banner: three whole cycles were checked.
  bool ran = wait_until([&] { return cycles_done() >= 4; }, 60000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ran) << farm.dir().read("out.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(farm.run_one_cycle().reactions, "A hub Users is 500, A mail1");
  EXPECT_EQ(farm.run_one_cycle().reactions, "");  // restarted in the outage: no second page
  farm.serve(5);                                  // both well again
  EXPECT_EQ(farm.run_one_cycle().reactions, "R hub Users is 5, R mail1");
}

// A page that failed was not sent: with alert_repeat_cycles 0 it is tried again at the next
// check that still finds the problem, and then held back as usual.
TEST(AlertPolicyFailedPageTest, AnAlertThatCouldNotBeCompletedIsTriedAgainAtTheNextCheck) {
  AlertFarm farm("alert_repeat_cycles = 0\nrecovery_alerts = on");
  // The agent fails at its first run only: hub's statistic alert, the first in view order.
  farm.at_first_agent_run("exit 3");
  farm.serve(2);  // mail1 down, hub beyond its target
  AlertFarm::Cycle first = farm.run_one_cycle();
  EXPECT_EQ(first.reactions, "A mail1");
  EXPECT_NE(first.out.find("alert could not be completed"), std::string::npos) << first.out;
  EXPECT_EQ(farm.run_one_cycle().reactions, "A hub Users is 500");
  EXPECT_EQ(farm.run_one_cycle().reactions, "");
  farm.serve(5);  // both well: both announced, since both were raised in the end
  EXPECT_EQ(farm.run_one_cycle().reactions, "R hub Users is 5, R mail1");
}

// An alert whose agent still runs when its check ends counts as not completed, so it is
// never lost: hub's agent hangs at its first run (the first in view order), which makes the
// cycle slow; mail1's alert then runs beside the checks and completes at the cycle's end, and
// is raised again at the next check all the same.
TEST(AlertPolicyFailedPageTest, AnAlertStillRunningAtItsCheckIsTriedAgainAtTheNextCheck) {
  AlertFarm farm("alert_repeat_cycles = 0\nagent_timeout_ms = 1000");
  farm.at_first_agent_run("sleep 600");
  farm.serve(2);  // mail1 down, hub beyond its target
  AlertFarm::Cycle first = farm.run_one_cycle();
  EXPECT_EQ(first.reactions, "A mail1");
  EXPECT_NE(first.out.find("mail1 **not responding**\n    alert still running\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(farm.run_one_cycle().reactions, "A hub Users is 500, A mail1");
  EXPECT_EQ(farm.run_one_cycle().reactions, "");
}

// A copy put back by sentrel-admin restore between two runs, made before an outage or inside
// it: the outage is paged once and its end announced once, whichever moment the copy is of.
TEST(AlertPolicyRestoreTest, ARestoreNeitherPagesAnOutageAgainNorAnnouncesItsEndAgain) {
  AlertFarm farm("alert_repeat_cycles = 0\nrecovery_alerts = on");
  EXPECT_EQ(farm.run_one_cycle().reactions, "");  // all well
  farm.admin({"backup", "monitor.db", "before.db"});
  farm.serve(2);  // mail1 down, hub beyond its target
  EXPECT_EQ(farm.run_one_cycle().reactions, "A hub Users is 500, A mail1");
  farm.admin({"backup", "monitor.db", "inside.db"});
  EXPECT_NE(farm.admin({"restore", "monitor.db", "before.db"})
                .find("the alert memory of 2 servers is the database's as it was, not the "
                      "copy's\n"),
            std::string::npos);
  EXPECT_EQ(farm.run_one_cycle().reactions, "");  // the outage goes on: no second page
  farm.serve(5);                                  // both well again
  EXPECT_EQ(farm.run_one_cycle().reactions, "R hub Users is 5, R mail1");
  farm.admin({"restore", "monitor.db", "inside.db"});
  EXPECT_EQ(farm.run_one_cycle().reactions, "");  // the copy's outage ended already
  EXPECT_EQ(farm.items(farm.mail1())["failed_checks"]["values"], json::array({0}));
}

// A running monitor in an outage, under a copy of an earlier moment moved over the database
// by hand and then one put back by sentrel-admin restore, whose memory a check could come
// between: one page for the outage all along, each change named in its own words.
TEST(AlertPolicyRestoreTest, ARunningMonitorKeepsItsMemoryOverACopyPutBack) {
  AlertFarm farm("alert_repeat_cycles = 0\nrecovery_alerts = on");
  EXPECT_EQ(farm.run_one_cycle().reactions, "");  // all well
  farm.admin({"backup", "monitor.db", "before.db"});
  farm.admin({"backup", "monitor.db", "by-hand.db"});
  farm.serve(2);  // mail1 down, hub beyond its target
  pid_t pid = testing_support::start_monitor(farm.dir());
  ASSERT_GT(pid, 0);
  auto cycles_done = [&] { return cycles_begun(farm.dir()); };
  auto said = [&](const std::string& line) {
    return farm.dir().read("err.txt").find(line) != std::string::npos;
  };
  const std::vector<std::string> one_page = {"A hub Users is 500", "A mail1"};
  // Whole lines only: an agent may be writing its line meanwhile.
  auto agent_lines = [&] {
    std::string log = farm.dir().read("agent.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  bool paged = wait_until([&] { return agent_lines() >= 2 && cycles_done() >= 3; }, 60000);
  // Moved over while the monitor waits between cycles, the one time that is safe: stopped, it
  // holds no file of the database (its own lock beside it aside).
  auto holds_database = [&] {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", error)) {
      std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      const std::string db = farm.dir().file("monitor.db");
      if (target == db || target == db + "-wal" || target == db + "-shm") return true;
    }
    return false;
  };
  bool waiting = wait_until([&] {
    kill(pid, SIGSTOP);
    // Once the stop took hold ("T" in its state), nothing it holds can change.
    EXPECT_TRUE(wait_until([&] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t end = stat.rfind(')');
      return end != std::string::npos && stat.compare(end + 2, 1, "T") == 0;
    }));
    if (!holds_database()) return true;
    kill(pid, SIGCONT);
    return false;
  }, 60000);
  if (waiting) {
    std::filesystem::rename(farm.dir().file("by-hand.db"), farm.dir().file("monitor.db"));
    kill(pid, SIGCONT);
  }
  bool moved = wait_until([&] { return said("database file changed between cycles"); }, 60000);
  std::size_t after_move = cycles_done();
  bool checked = wait_until([&] { return cycles_done() >= after_move + 2; }, 60000);
  std::string restored = farm.admin({"restore", "monitor.db", "before.db"});
  bool named = wait_until([&] { return said("database restored between cycles: "); }, 60000);
  std::size_t after_restore = cycles_done();
  bool checked_again = wait_until([&] { return cycles_done() >= after_restore + 2; }, 60000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string err = farm.dir().read("err.txt");
  EXPECT_TRUE(paged && waiting && moved && checked && named && checked_again)
      << paged << waiting << moved << checked << named << checked_again << err
      << farm.dir().read("out.txt");
  std::vector<std::string> runs = farm.agent_runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, one_page) << err;
  EXPECT_NE(err.find("alert memory of mail1: the document holds that of check 1, before this "
                     "run's check "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("sentrel-admin restore put a copy into " + farm.dir().file("monitor.db") +
                     " (the database as it was is kept in " + farm.dir().path() +
                     "/monitor.before-restore-"),
            std::string::npos)
      << err;
  EXPECT_EQ(farm.dir().read("err.txt").find("database file changed", err.find("restored")),
            std::string::npos)
      << err;
  EXPECT_NE(restored.find("kept in"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Settings, AlertPolicyMonitorTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
