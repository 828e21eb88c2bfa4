// The real sentrel with the rules that hold pages back: dependencies ("depends_on"),
// maintenance ("maintenance_until", "maintenance_window") and acknowledgements (sentrel-admin
// ack), one cycle per run (a byte waits on its standard input), so every run is a restart
// and what the rules know comes from the documents. Pages are counted as agent runs of
// "(Server Alert)" and "(Server Recovery)", as an on-call administrator counts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/reaction_farm.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::bin_path;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

// A farm whose servers are up or down as each cycle says, a monitoring database of them with
// a logging agent for each reaction, and the real tools.
class PageFarm : public testing_support::ReactionFarm {
 public:
  PageFarm(const std::vector<std::string>& servers, int parallel_checks,
           const std::string& settings = "")
      : ReactionFarm(R"({"servers": {"gen": {"stats": {"Gen": "0"}}}})",
                     std::string("parallel_checks = ")
                         .append(std::to_string(parallel_checks))
                         .append("\n")
                         .append(settings)) {
    admin({"init", "m.db"});
    for (const std::string& server : servers)
      ids_[server] = admin(
          {"add", "m.db", "server=" + server, "status=1", "agent_enabled=1", "cmd_enabled=0"});
    for (const char* agent :
         {"(Server Alert)", "(Server Recovery)", "(Statistic Alert)", "(Statistic Recovery)"})
      admin({"agent", "m.db", agent, "--", dir().file("agent.sh"), agent});
  }

  std::string admin(const std::vector<std::string>& arguments) {
    std::string out = testing_support::run_admin(dir().path(), arguments);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
  }

  // Serves the farm with `down` not answering, and waits until notes-sim does.
  void serve(const std::vector<std::string>& down) {
    ++generation_;
    ReactionFarm::serve(farm(down), generation_);
  }

  struct Cycle {
    std::string out;
    std::string err;
    std::vector<std::string> pages;  // "hub", "hub behind 3", "recovery mail1", in order
  };
  // One cycle of sentrel with `down` not answering, with the environment plus `env`.
  Cycle cycle(const std::vector<std::string>& down,
              const std::map<std::string, std::string>& env = {}) {
    serve(down);
    auto result = run_cycle("m.db", env);
    Cycle cycle{result.out, result.err, {}};
    for (const testing_support::AgentRun& run : testing_support::agent_runs(dir())) {
      json items = run.items;
      std::string page = run.agent.find("Recovery") != std::string::npos ? "recovery " : "";
      page += items["server"]["values"][0].get<std::string>();
      for (const char* message : {"stat_alert", "stat_recovery"})
        if (items.contains(message)) page += ": " + items[message]["values"][0].get<std::string>();
      if (items.contains("page_group"))
        page = "group " + items["page_group"]["values"][0].get<std::string>() + ": " +
               items["server"].dump();
      if (items.contains("flap_share")) page += " flapping";
      if (items.contains("servers_behind"))
        page += " behind " + items["servers_behind"]["values"][0].get<std::string>();
      cycle.pages.push_back(page);
    }
    dir().write("agent.log", "");
    return cycle;
  }

  // The document's items as JSON (show --json).
  json items(const std::string& server) {
    return json::parse(admin({"show", "m.db", ids_.at(server), "--json"}))["items"];
  }
  // The value of the statistic Users that `server` gives from the next cycle on.
  void set_users(const std::string& server, int users) { users_[server] = users; }
  std::string held(const std::string& server) {
    json all = items(server);
    return all.contains("alert_held") ? all["alert_held"]["values"][0].get<std::string>() : "";
  }

 private:
  std::string farm(const std::vector<std::string>& down) const {
    json servers = json::object();
    for (const auto& [server, id] : ids_) servers[server] = {{"state", "up"}};
    for (const auto& [server, users] : users_)
      servers[server]["stats"] = {{"Users", std::to_string(users)}};
    for (const std::string& server : down) servers[server] = {{"state", "down"}};
    servers["gen"] = {{"stats", {{"Gen", std::to_string(generation_)}}}};
    return json{{"servers", servers}}.dump();
  }

  std::map<std::string, std::string> ids_;
  std::map<std::string, int> users_;
  int generation_ = 0;
};

using Pages = std::vector<std::string>;

// An ISO-8601 UTC time `seconds` from now.
std::string from_now(long seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

class PageRulesTest : public testing::TestWithParam<int> {};

TEST_P(PageRulesTest, ServersBehindADownHubAreHeldAndItsPageCountsThem) {
  // "edge" comes before "hub" in the view: at the first cycle the hub's latest check (its
  // status) said it answered, so edge pages once; the others come after the hub's check.
  PageFarm farm({"edge", "hub", "mail1", "mail2"}, GetParam());
  for (const char* child : {"edge", "mail1", "mail2"})
    farm.admin({"set", "m.db", child, "depends_on=hub"});
  const std::vector<std::string> all = {"edge", "hub", "mail1", "mail2"};

  PageFarm::Cycle first = farm.cycle(all);
  EXPECT_EQ(first.pages, (Pages{"edge", "hub behind 3"}));
  // The console lines are those of any cycle; what the rule did is on standard error.
  EXPECT_NE(first.out.find("\nedge **not responding**\nhub **not responding**\nmail1 **not "
                           "responding**\nmail2 **not responding**\nprogram stopped\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("mail1: no page: unreachable behind hub\n"), std::string::npos)
      << first.err;
  EXPECT_EQ(farm.held("mail1"), "unreachable behind hub");
  EXPECT_EQ(farm.held("edge"), "");

  EXPECT_EQ(farm.cycle(all).pages, (Pages{"hub behind 3"}));
  EXPECT_EQ(farm.held("edge"), "unreachable behind hub");
  // The hub answers again, its servers do not: their pages start from this cycle, and edge's
  // at the next, since as the cycle reached it the hub's latest check had not answered.
  EXPECT_EQ(farm.cycle({"edge", "mail1", "mail2"}).pages, (Pages{"mail1", "mail2"}));
  EXPECT_EQ(farm.held("mail1"), "");
  EXPECT_EQ(farm.held("edge"), "unreachable behind hub");
  EXPECT_EQ(farm.cycle({"edge"}).pages, (Pages{"edge"}));
  EXPECT_EQ(farm.cycle({}).pages, Pages{});
}

TEST_P(PageRulesTest, AServerInMaintenanceIsCheckedButNotPaged) {
  PageFarm farm({"mail1"}, GetParam());
  farm.admin({"set", "m.db", "mail1", "maintenance_until:datetime=" + from_now(3600)});
  PageFarm::Cycle held = farm.cycle({"mail1"});
  EXPECT_EQ(held.pages, Pages{});
  EXPECT_NE(held.err.find("mail1: no page: maintenance until "), std::string::npos) << held.err;
  EXPECT_EQ(farm.items("mail1")["status"]["values"], json({"99"}));  // checked and recorded
  farm.admin({"set", "m.db", "mail1", "maintenance_until:datetime=" + from_now(-60)});
  EXPECT_EQ(farm.cycle({"mail1"}).pages, Pages{"mail1"});
  EXPECT_EQ(farm.held("mail1"), "");
}

// The interactions of the rules, each a script of cycles: what is set before the cycle, who
// is down, and the pages it gives.
struct Step {
  std::vector<std::vector<std::string>> admin;  // sentrel-admin commands before the cycle
  std::vector<std::string> down;
  Pages pages;
  std::string held_mail1;  // mail1's "alert_held" after the cycle
};

TEST_P(PageRulesTest, TheRulesTogetherGiveTheTableOfPages) {
  const std::string later = "maintenance_until:datetime=" + from_now(3600);
  const std::string over = "maintenance_until:datetime=" + from_now(-60);
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"maintenance behind a down parent",
       {{{{"set", "m.db", "mail1", "depends_on=hub", later}},
         {"hub", "mail1"},
         {"hub behind 1"},
         "maintenance until "},
        // The window is over, the hub still down: held behind it now.
        {{{"set", "m.db", "mail1", over}}, {"hub", "mail1"}, {"hub behind 1"}, "unreachable"},
        {{}, {"mail1"}, {"recovery hub", "mail1"}, ""}}},
      {"recovery during maintenance",
       {{{}, {"mail1"}, {"mail1"}, ""},
        {{{"set", "m.db", "mail1", later}}, {"mail1"}, {}, "maintenance until "},
        // Answering in maintenance ends the problem without a page; after it, a new one.
        {{}, {}, {}, ""},
        {{{"set", "m.db", "mail1", over}}, {"mail1"}, {"mail1"}, ""}}},
      {"acknowledged, then in maintenance",
       {{{}, {"mail1"}, {"mail1"}, ""},
        {{{"ack", "m.db", "mail1", "--comment", "on it"}}, {"mail1"}, {}, "acknowledged by "},
        {{{"set", "m.db", "mail1", later}}, {"mail1"}, {}, "maintenance until "},
        {{{"set", "m.db", "mail1", over}}, {"mail1"}, {}, "acknowledged by "},
        // The acknowledged problem ends; the next is paged.
        {{}, {}, {}, ""},
        {{}, {"mail1"}, {"mail1"}, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PageFarm farm({"hub", "mail1"}, GetParam(), "recovery_alerts = on");
    int number = 0;
    for (const Step& step : row.steps) {
      SCOPED_TRACE("cycle " + std::to_string(++number));
      for (const auto& command : step.admin) farm.admin(command);
      EXPECT_EQ(farm.cycle(step.down).pages, step.pages);
      std::string held = farm.held("mail1");
      EXPECT_EQ(held.substr(0, step.held_mail1.size()), step.held_mail1) << held;
      if (step.held_mail1.empty()) {
        EXPECT_EQ(held, "");
      }
    }
  }
}

TEST_P(PageRulesTest, AFlappingServerPagesOnceUntilItSettles) {
  // With six results weighed, flipping from the fifth check starts it at the sixth (60% of
  // the weight changed); it settles at the fourteenth (7%, below 20%).
  const std::string script = "UUUUDUDUDUUUUUUUD";
  for (bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "not acknowledged");
    PageFarm farm({"mail1"}, GetParam(),
                  "flap_detection = on\nflap_window = 6\nflap_high_percent = 50\n"
                  "flap_low_percent = 20");
    std::map<int, Pages> pages;
    std::string err;
    for (std::size_t i = 0; i < script.size(); ++i) {
      // Acknowledged after its first page: the flapping page is held too, and the
      // acknowledgement ends at the next answer.
      if (acknowledged && i == 5) farm.admin({"ack", "m.db", "mail1"});
      PageFarm::Cycle cycle = farm.cycle(script[i] == 'D' ? std::vector<std::string>{"mail1"}
                                                          : std::vector<std::string>{});
      if (!cycle.pages.empty()) pages[static_cast<int>(i) + 1] = cycle.pages;
      err += cycle.err;
      if (i == 6) {
        EXPECT_EQ(farm.held("mail1"), "flapping");
      }
    }
    std::map<int, Pages> want = {{5, {"mail1"}}, {6, {"mail1 flapping"}}, {17, {"mail1"}}};
    if (acknowledged) want.erase(6);
    EXPECT_EQ(pages, want);
    EXPECT_NE(err.find("mail1: flapping (60% of its last 6 results changed); "), std::string::npos)
        << err;
    EXPECT_NE(err.find("mail1: settled, no longer flapping (7% of its last 6 results changed)"),
              std::string::npos)
        << err;
    EXPECT_FALSE(farm.items("mail1").contains("flapping"));
    EXPECT_FALSE(farm.items("mail1").contains("ack_by"));
  }
}

INSTANTIATE_TEST_SUITE_P(ChecksInFlight, PageRulesTest, testing::Values(1, 64),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneAtATime")
                                                  : std::string("SixtyFourInFlight");
                         });

TEST(PageRulesMonitorTest, AWindowIsJudgedInTheMonitorsTimeZone) {
  // A window of two hours around now, in UTC: in it under TZ=UTC, nine hours off in Tokyo.
  std::time_t start = std::time(nullptr) - 3600;
  std::tm utc{};
  gmtime_r(&start, &utc);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char window[32];
  std::snprintf(window, sizeof window, "%s %02d:%02d-%02d:%02d", kDays[utc.tm_wday], utc.tm_hour,
                utc.tm_min, (utc.tm_hour + 2) % 24, utc.tm_min);
  PageFarm farm({"mail1"}, 1);
  farm.admin({"set", "m.db", "mail1", std::string("maintenance_window=") + window});
  PageFarm::Cycle in_utc = farm.cycle({"mail1"}, {{"TZ", "UTC"}});
  EXPECT_EQ(in_utc.pages, Pages{});
  EXPECT_NE(in_utc.err.find(std::string("no page: maintenance window ") + window),
            std::string::npos)
      << in_utc.err;
  EXPECT_EQ(farm.cycle({"mail1"}, {{"TZ", "Asia/Tokyo"}}).pages, Pages{"mail1"});
}

TEST(PageRulesMonitorTest, AnAcknowledgementStopsRemindersUntilTheProblemEnds) {
  PageFarm farm({"mail1"}, 1);
  EXPECT_EQ(farm.cycle({"mail1"}).pages, Pages{"mail1"});
  farm.admin({"ack", "m.db", "mail1", "--comment", "replacing the disk"});
  json items = farm.items("mail1");
  EXPECT_FALSE(items["ack_by"]["values"][0].get<std::string>().empty());
  EXPECT_EQ(items["ack_dt"]["kind"], "datetime");
  EXPECT_EQ(items["ack_comment"]["values"], json({"replacing the disk"}));
  PageFarm::Cycle held = farm.cycle({"mail1"});
  EXPECT_EQ(held.pages, Pages{});
  EXPECT_NE(held.err.find("mail1: no page: acknowledged by "), std::string::npos) << held.err;
  EXPECT_EQ(farm.cycle({"mail1"}).pages, Pages{});
  // It answers: the problem is over and so is its acknowledgement.
  EXPECT_EQ(farm.cycle({}).pages, Pages{});
  items = farm.items("mail1");
  EXPECT_FALSE(items.contains("ack_by"));
  EXPECT_FALSE(items.contains("ack_dt"));
  EXPECT_FALSE(items.contains("ack_comment"));
  EXPECT_EQ(farm.cycle({"mail1"}).pages, Pages{"mail1"});
  // unack gives the reminders back; a second unack has nothing to remove.
  farm.admin({"ack", "m.db", "mail1"});
  farm.admin({"unack", "m.db", "mail1"});
  EXPECT_EQ(farm.cycle({"mail1"}).pages, Pages{"mail1"});
  auto again = run_command({bin_path("sentrel-admin"), "unack", "m.db", "mail1"}, "",
                           {{"NOTES_DATA", getenv("NOTES_DATA")}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is not acknowledged"), std::string::npos) << again.err;
}

TEST(PageRulesMonitorTest, AnAcknowledgedStatisticIsNotRemindedAndItsEndIsAnnounced) {
  PageFarm farm({"mail1"}, 1, "recovery_alerts = on");
  farm.admin({"set", "m.db", "mail1", "stat_name=Users", "stat_value=100", "stat_compare=>"});
  farm.set_users("mail1", 500);
  EXPECT_EQ(farm.cycle({}).pages, Pages{"mail1: Users is 500"});
  farm.admin({"ack", "m.db", "mail1"});
  PageFarm::Cycle held = farm.cycle({});
  EXPECT_EQ(held.pages, Pages{});
  EXPECT_NE(held.out.find("** STATISTIC ALERT **"), std::string::npos) << held.out;
  EXPECT_EQ(farm.held("mail1").substr(0, 16), "acknowledged by ");
  farm.set_users("mail1", 5);
  EXPECT_EQ(farm.cycle({}).pages, Pages{"recovery mail1: Users is 5"});
  EXPECT_FALSE(farm.items("mail1").contains("ack_by"));
}

TEST(PageRulesMonitorTest, UnknownParentsAndCirclesAreWarnedOfAndIgnored) {
  PageFarm farm({"a", "b", "c"}, 1);
  auto set = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {bin_path("sentrel-admin"), "set", "m.db"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_command(argv, "", {{"NOTES_DATA", getenv("NOTES_DATA")}});
  };
  auto ghost = set({"c", "depends_on=ghost"});
  EXPECT_EQ(ghost.status, 0);
  EXPECT_NE(ghost.err.find("warning: c: depends_on names ghost, which no server document has"),
            std::string::npos)
      << ghost.err;
  EXPECT_EQ(set({"a", "depends_on=b"}).err, "");
  auto circle = set({"b", "depends_on=a"});
  EXPECT_NE(circle.err.find("warning: b: depends_on names a, which stands behind b itself"),
            std::string::npos)
      << circle.err;
  // All down: the circle and the unknown name hold nothing, each said once.
  PageFarm::Cycle cycle = farm.cycle({"a", "b", "c"});
  EXPECT_EQ(cycle.pages, (Pages{"a behind 1", "b behind 1", "c"}));
  EXPECT_NE(cycle.err.find("c: depends_on names ghost, which no server document has; ignored\n"),
            std::string::npos)
      << cycle.err;
  EXPECT_NE(cycle.err.find("a: depends_on names b, which stands behind a itself (a circle); "
                           "ignored\n"),
            std::string::npos)
      << cycle.err;
}

TEST(PageRulesMonitorTest, ManyServerAlertsOfOneCycleMakeOnePage) {
  PageFarm farm({"hub", "mail1", "mail2", "mail3"}, 64, "page_group_min = 3");
  for (const char* server : {"hub", "mail1", "mail2", "mail3"})
    farm.admin({"set", "m.db", server, "cmd_enabled=1"});
  // The command file keeps its arguments and the list it was given, and whether the list was
  // readable by others.
  const TempDir& dir = farm.dir();
  dir.write("serveralert.cmd",
            "#!/bin/sh\n{ echo \"$1 $3\"; cat \"$3\"; ls -l \"$3\" | cut -c1-10; } >> '" +
                dir.file("commands.log") + "'\n",
            true);
  auto commands = [&] {
    std::string log = dir.read("commands.log");
    dir.write("commands.log", "");
    return log;
  };
  PageFarm::Cycle cycle = farm.cycle({"hub", "mail1", "mail2"});
  EXPECT_EQ(cycle.pages, Pages{R"(group 3: {"kind":"text","values":["hub","mail1","mail2"]})"});
  EXPECT_NE(cycle.err.find("one page for the server alerts of 3 servers (hub and others)"),
            std::string::npos)
      << cycle.err;
  std::string log = commands();
  std::string file = log.substr(2, log.find('\n') - 2);
  EXPECT_EQ(log, "3 " + file + "\nhub\nmail1\nmail2\n-rw-------\n");
  EXPECT_NE(access(file.c_str(), F_OK), 0) << file << " is left behind";
  // The reminders of the next cycle are grouped as well; below the mark each pages alone.
  EXPECT_EQ(farm.cycle({"hub", "mail1", "mail2", "mail3"}).pages,
            Pages{R"(group 4: {"kind":"text","values":["hub","mail1","mail2","mail3"]})"});
  commands();
  EXPECT_EQ(farm.cycle({"mail1", "mail3"}).pages, (Pages{"mail1", "mail3"}));
}

// A small model of the rules with the default alert policy, for the randomized checker: a
// server that does not answer pages, unless it is in maintenance, a parent it depends on did
// not answer at its latest check (as the cycle reaches it, in view order), or it is
// acknowledged; an answer ends the acknowledgement. A parent's page counts the servers that
// list it.
struct RulesModel {
  std::vector<std::string> servers;  // in view order
  std::map<std::string, std::string> parent;
  std::map<std::string, bool> answered_latest;
  std::map<std::string, bool> maintenance, acknowledged;

  Pages cycle(const std::set<std::string>& down) {
    Pages pages;
    for (const std::string& server : servers) {
      bool answered = down.count(server) == 0;
      if (answered) {
        acknowledged[server] = false;
      } else {
        auto p = parent.find(server);
        bool behind = p != parent.end() && !answered_latest[p->second];
        if (!maintenance[server] && !behind && !acknowledged[server]) {
          int count = 0;
          for (const auto& [child, its_parent] : parent) count += its_parent == server;
          pages.push_back(server + (count > 0 ? " behind " + std::to_string(count) : ""));
        }
      }
      answered_latest[server] = answered;
    }
    return pages;
  }
};

// Scripted outages, maintenance and acknowledgements, chosen at random (a seed of
// SENTREL_RULES_SEED, else of the clock, said on failure), through the real monitor and the
// model: the pages of every cycle must be the same. SENTREL_RULES_CYCLES sets the number of
// cycles (60 by default; scripts/rules-drill runs 10000).
TEST(PageRulesMonitorTest, TheMonitorPagesAsTheModelOfTheRulesSays) {
  const char* cycles_text = std::getenv("SENTREL_RULES_CYCLES");
  const int cycles = cycles_text ? std::atoi(cycles_text) : 60;
  const char* seed_text = std::getenv("SENTREL_RULES_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                  : static_cast<unsigned>(std::time(nullptr));
  SCOPED_TRACE("SENTREL_RULES_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto chance = [&](int in) { return std::uniform_int_distribution<int>(1, in)(random) == 1; };
  // "a1" comes before its parent in the view, "z" stands behind "m1", which stands behind hub.
  RulesModel model;
  model.servers = {"a1", "hub", "m1", "m2", "m3", "x", "z"};
  model.parent = {{"a1", "hub"}, {"m1", "hub"}, {"m2", "hub"}, {"m3", "hub"}, {"z", "m1"}};
  for (const std::string& server : model.servers) model.answered_latest[server] = true;
  PageFarm farm(model.servers, chance(2) ? 1 : 64);
  for (const auto& [child, parent] : model.parent)
    farm.admin({"set", "m.db", child, "depends_on=" + parent});
  std::set<std::string> down;
  auto any = [&] {
    return model.servers[std::uniform_int_distribution<std::size_t>(
        0, model.servers.size() - 1)(random)];
  };
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The hub goes down for a while now and then; the others flip more often.
    for (const std::string& server : model.servers) {
      bool flip = server == "hub" ? chance(6) : chance(4);
      if (flip && !down.erase(server)) down.insert(server);
    }
    if (chance(5)) {
      std::string server = any();
      bool on = !model.maintenance[server];
      farm.admin({"set", "m.db", server,
                  "maintenance_until:datetime=" + from_now(on ? 3600 : -60)});
      model.maintenance[server] = on;
    }
    if (chance(4)) {
      std::string server = any();
      if (model.acknowledged[server]) {
        farm.admin({"unack", "m.db", server});
        model.acknowledged[server] = false;
      } else {
        farm.admin({"ack", "m.db", server});
        model.acknowledged[server] = true;
      }
    }
    Pages want = model.cycle(down);
    PageFarm::Cycle got = farm.cycle({down.begin(), down.end()});
    ASSERT_EQ(got.pages, want) << got.err;
  }
}

}  // namespace
