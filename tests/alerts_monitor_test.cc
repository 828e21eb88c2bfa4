// The real sentrel raising a server alert for a server that does not answer, with a real
// "(Server Alert)" agent and a real serveralert.cmd in its current directory. A byte waiting
// on its standard input ends the run after the first cycle. A stop during an agent ends the
// agent rather than waiting for its time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/pty_process.h"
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
             "#!/bin/sh\nprintf '%s\\n' \"$SENTREL_PAGE_ID\" > '" + data.file("cmd.id") +
                 "'\nprintf '%s\\n' \"$@\" > '" + data.file("cmd.tmp") + "'\nmv '" +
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
  // The page's one id reaches both: the agent's item and the command file's environment.
  std::string page_id = agent["items"]["page_id"]["values"][0];
  EXPECT_EQ(page_id.size(), 32u);
  agent["items"].erase("page_id");
  nlohmann::json items = {{"server", {{"kind", "text"}, {"values", {server}}}}};
  EXPECT_EQ(agent["items"], items);
  ASSERT_TRUE(wait_until([&] { return !data.read("cmd.args").empty(); }));
  EXPECT_EQ(data.read("cmd.id"), page_id + "\n");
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

// sentrel on a pseudo terminal in `directory` (NOTES_DATA too), its output collected. With
// `waiting_key`, that key is already waiting on the terminal when sentrel starts.
class PtySentrel : public testing_support::PtyProcess {
 public:
  explicit PtySentrel(const std::string& directory, char waiting_key = 0)
      : PtyProcess({bin_path("sentrel"), "m.db", "1"},
                   testing_support::PtyOptions::in(directory, waiting_key)) {}
};

// Whether the process runs: a zombie that nobody reaps (the agent's child, orphaned where
// the first process of the namespace reaps nothing) has ended too.
bool runs(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

struct StopCase {
  const char* name;
  const char* agent_traps;  // how the agent takes SIGTERM
  std::function<void(PtySentrel&)> stop;
  char waiting_key = 0;  // a key already waiting when the monitor starts
};

// A server alert whose agent would run for ten minutes: a stop by signal, by Ctrl+C or by a
// key ends the agent (at once, or two seconds on when it ignores SIGTERM), counts the alert as
// not completed with the reason, stores the document and ends the run.
TEST(AlertsMonitorTest, AStopDuringAnAgentEndsTheAgentAndStoresTheDocument) {
  const StopCase cases[] = {
      {"SIGTERM", "", [](PtySentrel& run) { kill(run.pid(), SIGTERM); }},
      {"Ctrl+C", "", [](PtySentrel& run) { run.press('\x03'); }},
      {"a key", "", [](PtySentrel& run) { run.press('q'); }},
      // The waiting key only stops the run after the cycle; the new one ends the agent.
      {"a key, with one waiting from the start", "", [](PtySentrel& run) { run.press('q'); }, 'k'},
      {"SIGTERM to an agent that ignores it", "trap '' TERM\n",
       [](PtySentrel& run) { kill(run.pid(), SIGTERM); }},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    data.write("notes.conf", "agent_timeout_ms = 600000\n[connections]\n* = 127.0.0.1:1\n");
    // The agent and the sleep it starts share its process group; both must go.
    data.write("agent.sh",
               std::string("#!/bin/sh\n") + c.agent_traps + "sleep 600 &\necho $! > '" +
                   data.file("sleep.pid") + "'\necho $$ > '" + data.file("agent.pid") + "'\nwait\n",
               true);
    admin(data, {"init", "m.db"});
    std::string id = admin(data, {"add", "m.db", "server=mail1", "status=1", "agent_enabled=1"});
    admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});

    PtySentrel run(data.path(), c.waiting_key);
    ASSERT_TRUE(wait_until([&] { return !data.read("agent.pid").empty(); }, 20000)) << run.output();
    auto start = std::chrono::steady_clock::now();
    c.stop(run);
    // Far below the agent's time-out.
    std::optional<int> status = run.wait_exit(30000);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(status, 0) << run.output();
    std::printf("[ stop     ] %s: %.2f s from the stop to the exit\n", c.name, seconds);

    std::string out = run.output();
    EXPECT_NE(out.find("mail1 **not responding**\n"), std::string::npos) << out;
    EXPECT_NE(out.find("alert could not be completed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("alert could not be completed for mail1: agent program failed: "
                       "\"(Server Alert)\" (" +
                       data.file("agent.sh") + ") was ended because the monitor is stopping"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
    for (const char* file : {"agent.pid", "sleep.pid"}) {
      pid_t pid = std::stoi(data.read(file));
      EXPECT_TRUE(wait_until([&] { return !runs(pid); }, 10000)) << file << " lives on";
    }
    auto document = nlohmann::json::parse(admin(data, {"show", "m.db", id, "--json"}));
    EXPECT_EQ(document["items"]["status"]["values"], nlohmann::json({"99"}));
    EXPECT_TRUE(document["items"].contains("server_check_dt"));
  }
}

// Bytes on a pipe are scripted input, which arrives whenever it does: one that comes while an
// agent runs does not end the agent, and the cycle runs in full before the run stops.
TEST(AlertsMonitorTest, ABytePipedInDuringAnAgentLetsItFinish) {
  TempDir data;
  data.write("notes.conf", "agent_timeout_ms = 600000\n[connections]\n* = 127.0.0.1:1\n");
  data.write("agent.sh",
             "#!/bin/sh\necho $$ > '" + data.file("agent.pid") + "'\nwhile [ ! -e '" +
                 data.file("go") + "' ]; do sleep 0.05; done\necho done > '" +
                 data.file("agent.done") + "'\n",
             true);
  admin(data, {"init", "m.db"});
  admin(data, {"add", "m.db", "server=mail1", "status=1", "agent_enabled=1"});
  admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  std::string program = bin_path("sentrel");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[1]);
    int out = open(data.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(data.path().c_str()) != 0) _exit(126);
    setenv("NOTES_DATA", data.path().c_str(), 1);
    execl(program.c_str(), "sentrel", "m.db", "1", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(input[0]);
  bool started = wait_until([&] { return !data.read("agent.pid").empty(); }, 20000);
  ASSERT_EQ(write(input[1], "q", 1), 1);
  // Long enough for a stop to have been seen, had the byte been taken for one: the monitor
  // looks for keys every 50 ms while an agent runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  data.write("go", "");
  int status = -1;
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(input[1]);
  std::string out = data.read("out.txt");
  ASSERT_TRUE(started) << out;
  ASSERT_TRUE(ended) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(data.read("agent.done"), "done\n");
  EXPECT_EQ(out.find("alert could not be completed"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("mail1 **not responding**\nprogram stopped\n")) << out;
}

// Ten servers down and an agent that hangs: the agent of the first runs out its time-out in
// its server's check (today's lines), the others queue up and the checks go on, so a server
// that goes down meanwhile is seen in the same cycle; at the end of the checks no further
// agent starts, and the cycle takes about two time-outs instead of ten. The agents run in
// the order of their servers.
TEST(AlertsMonitorTest, AHungAgentHoldsUpNeitherTheChecksNorTheCycle) {
  constexpr int kTimeoutMs = 2000;
  TempDir data;
  testing_support::NotesSim sim(data.file("farm.json"), R"({"servers": {"zz-hub": {}}})");
  // One server at a time, so that zz-hub is probed at its turn rather than ahead of it.
  data.write("notes.conf", "agent_timeout_ms = " + std::to_string(kTimeoutMs) +
                               "\nparallel_checks = 1\n[connections]\nzz-hub = " + sim.address() +
                               "\n* = 127.0.0.1:1\n");
  data.write("agent.sh",
             "#!/bin/sh\ntr -d '\\n' >> '" + data.file("started.log") + "'\necho >> '" +
                 data.file("started.log") + "'\nsleep 600\n",
             true);
  admin(data, {"init", "m.db"});
  std::vector<std::string> down;
  for (int i = 1; i <= 10; ++i) {
    down.push_back("mail" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    admin(data, {"add", "m.db", "server=" + down.back(), "status=1", "agent_enabled=1"});
  }
  admin(data, {"add", "m.db", "server=zz-hub", "status=1", "agent_enabled=1"});
  admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});

  PtySentrel run(data.path(), 'k');  // the waiting key stops the run after the first cycle
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !data.read("started.log").empty(); }, 20000)) << run.output();
  // zz-hub goes down while the first agent hangs.
  sim.write_farm(R"({"servers": {}})");
  ASSERT_EQ(run.wait_exit(60000), 0) << run.output();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ cycle    ] 10 hung agents at %d ms: %.2f s to the end of the run\n", kTimeoutMs,
              seconds);
  std::string out = run.output();
  // One time-out in the first server's check and at most one at the end, not ten.
  EXPECT_LT(seconds, 5.0 * kTimeoutMs / 1000) << out;
  EXPECT_NE(out.find("mail01 **not responding**\nalert could not be completed\nalert could not "
                     "be completed for mail01: agent program ran too long and was stopped"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mail02 **not responding**\n    alert still running\nmail03 **not "
                     "responding**\n    alert queued\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zz-hub **not responding**\n    alert queued\n"), std::string::npos) << out;
  // Each alert that did not complete says so once, and why.
  std::size_t failures = 0;
  for (std::size_t at = out.find("alert could not be completed\n"); at != std::string::npos;
       at = out.find("alert could not be completed\n", at + 1))
    ++failures;
  EXPECT_EQ(failures, 11u) << out;
  EXPECT_NE(out.find("alert could not be completed for mail05: not started: the checks of the "
                     "cycle were over while the agents before it ran"),
            std::string::npos)
      << out;
  // The agents that ran, in the order of their servers.
  std::string started = data.read("started.log");
  std::size_t first = started.find("\"mail01\"");
  std::size_t second = started.find("\"mail02\"");
  EXPECT_NE(first, std::string::npos) << started;
  EXPECT_TRUE(second == std::string::npos || second > first) << started;
  EXPECT_LE(std::count(started.begin(), started.end(), '\n'), 3) << started;
  EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
}

// Agents that end at once, in a cycle: the lines of today, each right after its server's, and
// the reactions in the order of the servers.
TEST(AlertsMonitorTest, AgentsThatEndAtOnceKeepTheLinesOfToday) {
  TempDir data;
  data.write("notes.conf", "[connections]\n* = 127.0.0.1:1\n");
  data.write("agent.sh",
             "#!/bin/sh\ntr -d '\\n' >> '" + data.file("agents.log") + "'\necho >> '" +
                 data.file("agents.log") + "'\ngrep -q mail2 '" + data.file("agents.log") +
                 "' && exit 3\nexit 0\n",
             true);
  admin(data, {"init", "m.db"});
  for (const char* server : {"mail1", "mail2", "mail3"})
    admin(data, {"add", "m.db", std::string("server=") + server, "status=1", "agent_enabled=1"});
  admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});
  PtySentrel run(data.path(), 'k');
  ASSERT_EQ(run.wait_exit(60000), 0) << run.output();
  std::string out = run.output();
  // mail2's agent fails, and so does mail3's (the log holds mail2 by then).
  EXPECT_NE(out.find("mail1 **not responding**\nmail2 **not responding**\nalert could not be "
                     "completed\nalert could not be completed for mail2: agent program failed"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mail3 **not responding**\nalert could not be completed\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("alert queued"), std::string::npos) << out;
  EXPECT_EQ(out.find("alert still running"), std::string::npos) << out;
  std::string log = data.read("agents.log");
  std::size_t one = log.find("\"mail1\""), two = log.find("\"mail2\""),
              three = log.find("\"mail3\"");
  EXPECT_TRUE(one < two && two < three && three != std::string::npos) << log;
}

// A stop while a hung agent runs and others wait behind it: the running agent is ended as
// always (SIGTERM, SIGKILL 2 s later), the waiting ones are not started, and the run ends.
TEST(AlertsMonitorTest, AStopDuringAHungAgentWithOthersQueuedEndsTheRun) {
  TempDir data;
  data.write("notes.conf", "agent_timeout_ms = 600000\n[connections]\n* = 127.0.0.1:1\n");
  data.write("agent.sh",
             "#!/bin/sh\ntrap '' TERM\necho $$ >> '" + data.file("agent.pid") + "'\nsleep 600\n",
             true);
  admin(data, {"init", "m.db"});
  for (const char* server : {"mail1", "mail2", "mail3"})
    admin(data, {"add", "m.db", std::string("server=") + server, "status=1", "agent_enabled=1"});
  admin(data, {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});
  PtySentrel run(data.path());
  // The first check stops waiting for its agent, and the others queue behind it.
  ASSERT_TRUE(wait_until(
      [&] {
        return run.output().find("mail3 **not responding**\n    alert queued\n") !=
               std::string::npos;
      },
      30000))
      << run.output();
  auto start = std::chrono::steady_clock::now();
  kill(run.pid(), SIGTERM);
  std::optional<int> status = run.wait_exit(30000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(status, 0) << run.output();
  std::printf("[ stop     ] %.2f s from the stop to the exit\n", seconds);
  std::string out = run.output();
  EXPECT_NE(out.find("mail1 **not responding**\n    alert still running\nmail2 **not "
                     "responding**\n    alert queued\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("was ended because the monitor is stopping"), std::string::npos) << out;
  EXPECT_NE(out.find("alert could not be completed for mail3: not started: the monitor is "
                     "stopping"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
  std::string pids = data.read("agent.pid");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
  pid_t pid = std::stoi(pids);
  EXPECT_TRUE(wait_until([&] { return !runs(pid); }, 10000)) << "the agent lives on";
}

}  // namespace
