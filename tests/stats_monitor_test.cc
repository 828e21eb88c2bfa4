// The real sentrel checking the statistics of a notes-sim server for one cycle (a byte
// waiting on its standard input is the key press that ends the run after the first cycle),
// with a real alert agent and a real statisticalert.cmd in its current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

class StatsMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<testing_support::NotesSim>(data_.file("farm.json"), R"({"servers": {
      "mail1": {"stats": {"Server.Users": "120", "Mem.Free": "0.25"},
                     "replies": {"show stat Disk.Bytes": "  Disk.Bytes = 5000000000\r\n",
                                 "show stat Odd": "=5\r\n"}},
      "slow": {"delay_ms": 500, "stats": {"Server.Users": "5", "Mem.Free": "7"}}}})");
    data_.write("notes.conf", "[connections]\n* = " + sim_->address() + "\n");
    data_.write("agent.sh", "#!/bin/sh\ncat > '" + data_.file("agent.json") + "'\n", true);
    // Each alert's command file appends one line of its arguments: two alerts of one cycle
    // run side by side, and either may end first.
    data_.write("statisticalert.cmd", "#!/bin/sh\necho \"$*\" >> '" + data_.file("cmd.log") + "'\n",
                true);
    admin({"init", "m.db"});
  }

  std::string admin(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {bin_path("sentrel-admin")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run_command(argv, "", {{"NOTES_DATA", data_.path()}});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // One cycle of sentrel, started in the data directory.
  testing_support::CommandResult monitor_one_cycle() {
    char* old_directory = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(data_.path().c_str()), 0);
    auto result =
        run_command({bin_path("sentrel"), "m.db", "1"}, "q", {{"NOTES_DATA", data_.path()}});
    EXPECT_EQ(chdir(old_directory), 0);
    free(old_directory);
    return result;
  }

  TempDir data_;
  std::unique_ptr<testing_support::NotesSim> sim_;
};

TEST_F(StatsMonitorTest, ACycleChecksRecordsAndAlerts) {
  std::string id = admin({"add", "m.db", "server=mail1", "status=1", "agent_enabled=1",
                          "cmd_enabled=1", "stat_name=Server.Users", "stat_name=Mem.Free",
                          "stat_name=Odd", "stat_name=Disk.Bytes", "stat_value=100",
                          "stat_value=0.5", "stat_value=1", "stat_value=1e9", "stat_compare=>",
                          "stat_compare=<", "stat_compare=>", "stat_compare=<"});
  id.erase(id.find_last_not_of("\n") + 1);
  admin({"agent", "m.db", "(Statistic Alert)", "--", data_.file("agent.sh")});

  auto result = monitor_one_cycle();
  EXPECT_EQ(result.status, 0) << result.err;
  std::string out = result.out;
  EXPECT_NE(out.find("mail1 responded in "), std::string::npos) << out;
  EXPECT_NE(out.find("ms\n"
                     "    statistic Server.Users 120 [target > 100] ** STATISTIC ALERT **\n"
                     "    statistic Mem.Free 0.25 [target < 0.5] ** STATISTIC ALERT **\n"
                     "    statistic Disk.Bytes 5e+09 [target < 1e+09]\n"
                     "program stopped\n"),
            std::string::npos)
      << out;

  auto document = nlohmann::json::parse(admin({"show", "m.db", id, "--json"}));
  EXPECT_EQ(document["items"]["stat_result"]["values"],
            nlohmann::json({"", "120", "0", "", "5000000000"}));
  EXPECT_EQ(document["items"]["status"]["values"], nlohmann::json({"66"}));

  // The last alert's reactions: the agent saw the message with its spaces, the command file
  // got it with underscores after the server name and the time.
  auto agent = nlohmann::json::parse(data_.read("agent.json"));
  EXPECT_EQ(agent["items"]["stat_alert"]["values"], nlohmann::json({"Mem.Free is 0"}));
  ASSERT_TRUE(wait_until([&] {
    return data_.read("cmd.log").find("Mem.Free_is_0\n") != std::string::npos;
  })) << data_.read("cmd.log");
  std::string log = data_.read("cmd.log");
  std::size_t line = log.rfind('\n', log.find("Mem.Free_is_0\n"));
  line = line == std::string::npos ? 0 : line + 1;
  EXPECT_EQ(log.substr(line, 6), "mail1 ") << log;
}

// A console command that times out ends the server's statistic check: the console keeps its
// fixed line and standard error says which server, which statistic and why, whether the
// exchanges were made at the document's turn or ahead of it. Every answer of "slow" takes
// 500 ms: the probe waits for it, the console commands do not.
TEST_F(StatsMonitorTest, AStatisticCheckThatFailsSaysWhyOnStandardError) {
  admin({"add", "m.db", "server=slow", "status=1", "stat_name=Server.Users", "stat_name=Mem.Free",
         "stat_value=100", "stat_value=100", "stat_compare=>", "stat_compare=>"});
  for (const char* parallel : {"1", "3"}) {
    SCOPED_TRACE(parallel);
    data_.write("notes.conf", std::string("probe_timeout_ms = 30000\nconsole_timeout_ms = 50\n") +
                                  "parallel_checks = " + parallel +
                                  "\n[connections]\n* = " + sim_->address() + "\n");
    auto result = monitor_one_cycle();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("ms\nstatistic could not be checked\nprogram stopped\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("statistic could not be checked for slow: Server.Users: server did "
                              "not answer in time"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("; the 1 statistic after it was not read\n"), std::string::npos)
        << result.err;
  }
}

}  // namespace
