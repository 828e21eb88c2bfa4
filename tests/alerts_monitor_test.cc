// The real sentrel raising a server alert for a server that does not answer, with a real
// "(Server Alert)" agent and a real serveralert.cmd in its current directory. A byte waiting
// on its standard input ends the run after the first cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

std::string admin(const TempDir& data, const std::vector<std::string>& arguments) {
  std::string out = testing_support::run_admin(data.path(), arguments);
  out.erase(out.find_last_not_of("\n") + 1);
  return out;
}

TEST(AlertsMonitorTest, AServerThatDoesNotAnswerRaisesAServerAlert) {
  TempDir data;
  // A farm without the server: it is down. The name is full of shell syntax, which must
  // reach the command file as plain text and run nothing.
  testing_support::NotesSim sim(data.file("farm.json"), R"({"servers": {}})");
  data.write("notes.conf", "[connections]\n* = " + sim.address() + "\n");
  data.write("agent.sh", "#!/bin/sh\ncat > '" + data.file("agent.json") + "'\n", true);
  data.write("serveralert.cmd",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + data.file("cmd.tmp") + "'\nmv '" +
                 data.file("cmd.tmp") + "' '" + data.file("cmd.args") + "'\n",
             true);
  const std::string server = "Mail;touch${IFS}p1&&touch${IFS}p2|$(touch${IFS}p3)`touch${IFS}p4`'\"";
  admin(data, {"init", "m.db"});
  std::string id = admin(data, {"add", "m.db", "server=" + server, "status=1", "agent_enabled=1",
                                "cmd_enabled=yes", "server_response_ms:number=12"});
  admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});

  char* old_directory = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(data.path().c_str()), 0);
  auto result = run_command({bin_path("sentrel"), "m.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  ASSERT_EQ(chdir(old_directory), 0);
  free(old_directory);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(server + " **not responding**\nprogram stopped\n"), std::string::npos)
      << result.out;
  auto agent = nlohmann::json::parse(data.read("agent.json"));
  EXPECT_EQ(agent["agent"], "(Server Alert)");
  nlohmann::json items = {{"server", {{"kind", "text"}, {"values", {server}}}}};
  EXPECT_EQ(agent["items"], items);
  ASSERT_TRUE(wait_until([&] { return !data.read("cmd.args").empty(); }));
  std::string args = data.read("cmd.args");
  ASSERT_EQ(args.substr(0, server.size() + 1), server + "\n") << args;
  std::string time = args.substr(server.size() + 1);
  EXPECT_TRUE(std::count(time.begin(), time.end(), ':') == 2 && time.back() == '\n') << args;
  for (const char* file : {"p1", "p2", "p3", "p4"}) {
    EXPECT_NE(access(data.file(file).c_str(), F_OK), 0) << file;
  }

  auto document = nlohmann::json::parse(admin(data, {"show", "m.db", id, "--json"}));
  EXPECT_EQ(document["items"]["status"]["values"], nlohmann::json({"99"}));
  EXPECT_FALSE(document["items"].contains("server_response_ms"));
}

}  // namespace
