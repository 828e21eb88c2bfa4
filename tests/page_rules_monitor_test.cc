// The real sentrel with the rules that hold pages back: dependencies ("depends_on"),
// maintenance ("maintenance_until", "maintenance_window") and acknowledgements (sentrel-admin
// ack), one cycle per run (a byte waits on its standard input), so every run is a restart
// and what the rules know comes from the documents. Pages are counted as agent runs of
// "(Server Alert)" and "(Server Recovery)", as an on-call administrator counts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::run_command;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;

// A farm whose servers are up or down as each cycle says, a monitoring database of them with
// a logging agent for each reaction, and the real tools.
class PageFarm {
 public:
  PageFarm(const std::vector<std::string>& servers, int parallel_checks,
           const std::string& settings = "") {
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm({}));
    dir_.write("notes.conf",
               "probe_timeout_ms = 10000\nconsole_timeout_ms = 10000\n"
               "parallel_checks = " +
                   std::to_string(parallel_checks) + "\n" + settings +
                   "\n[connections]\n* = " + sim_->address() + "\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    admin({"init", "m.db"});
    for (const std::string& server : servers)
      ids_[server] = admin(
          {"add", "m.db", "server=" + server, "status=1", "agent_enabled=1", "cmd_enabled=0"});
    dir_.write("agent.sh",
               "#!/bin/sh\n{ printf '%s\\t' \"$1\"; tr -d '\\n'; echo; } >> agent.log\n", true);
    for (const char* agent : {"(Server Alert)", "(Server Recovery)"})
      admin({"agent", "m.db", agent, "--", dir_.file("agent.sh"), agent});
  }
  ~PageFarm() { end_session(session_, kReserved); }

  std::string admin(const std::vector<std::string>& arguments) {
    std::string out = testing_support::run_admin(dir_.path(), arguments);
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
  }

  // Serves the farm with `down` not answering, and waits until notes-sim does.
  void serve(const std::vector<std::string>& down) {
    ++generation_;
    sim_->write_farm(farm(down));
    std::string want = "= " + std::to_string(generation_) + "\r";
    ASSERT_TRUE(wait_until([&] {
      LNString reply;
      try {
        console_command("gen", "show stat Gen", reply);
      } catch (unsigned long) {
        return false;
      }
      return reply.str().find(want) != std::string::npos;
    }));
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
    char* old_directory = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
    std::map<std::string, std::string> all = env;
    all["NOTES_DATA"] = dir_.path();
    auto result = run_command({bin_path("sentrel"), "m.db", "1"}, "q", all);
    EXPECT_EQ(chdir(old_directory), 0);
    free(old_directory);
    EXPECT_EQ(result.status, 0) << result.err;
    Cycle cycle{result.out, result.err, {}};
    std::istringstream log(dir_.read("agent.log"));
    for (std::string line; std::getline(log, line);) {
      std::string agent = line.substr(0, line.find('\t'));
      json items = json::parse(line.substr(line.find('\t') + 1))["items"];
      std::string page = agent == "(Server Recovery)" ? "recovery " : "";
      page += items["server"]["values"][0].get<std::string>();
      if (items.contains("servers_behind"))
        page += " behind " + items["servers_behind"]["values"][0].get<std::string>();
      cycle.pages.push_back(page);
    }
    dir_.write("agent.log", "");
    return cycle;
  }

  // The document's items as JSON (show --json).
  json items(const std::string& server) {
    return json::parse(admin({"show", "m.db", ids_.at(server), "--json"}))["items"];
  }
  std::string held(const std::string& server) {
    json all = items(server);
    return all.contains("alert_held") ? all["alert_held"]["values"][0].get<std::string>() : "";
  }

 private:
  std::string farm(const std::vector<std::string>& down) const {
    json servers = json::object();
    for (const auto& [server, id] : ids_) servers[server] = {{"state", "up"}};
    for (const std::string& server : down) servers[server] = {{"state", "down"}};
    servers["gen"] = {{"stats", {{"Gen", std::to_string(generation_)}}}};
    return json{{"servers", servers}}.dump();
  }

  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
  std::map<std::string, std::string> ids_;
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

}  // namespace
