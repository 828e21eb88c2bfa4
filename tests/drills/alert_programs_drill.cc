// Alert agents and command files that hang, crash, cannot start or flood their output: the
// run goes on cycle after cycle, the failures of an agent are reported as failed alerts, and
// nothing is held up by a command file.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr char kFailed[] = "alert could not be completed\n";
constexpr char kDown[] = "gone **not responding**\n";
constexpr char kFlood[] =
    "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' a\nhead -c 3000000 /dev/zero | tr '\\0' b "
    ">&2\n";
constexpr std::size_t kFloodBytes = 6000000;

struct Case {
  const char* what;
  const char* agent;    // the script of "(Server Alert)"; "" for none, "missing" for a path
                        // that does not exist
  const char* command;  // the script serveralert.cmd; "" for none
  bool alert_fails;
  bool floods;
};

const Case kCases[] = {
    {"agent hangs", "#!/bin/sh\necho $$ >> pids\nsleep 60 &\necho $! >> pids\nwait\n", "", true,
     false},
    {"agent crashes", "#!/bin/sh\nkill -SEGV $$\n", "", true, false},
    {"agent cannot start", "missing", "", true, false},
    {"agent floods", kFlood, "", false, true},
    {"command file hangs", "", "#!/bin/sh\necho $$ >> pids\nexec sleep 60\n", false, false},
    {"command file crashes", "", "#!/bin/sh\nkill -SEGV $$\n", false, false},
    {"command file floods", "", kFlood, false, true},
};

std::vector<pid_t> pids_in(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Whether `pid` is still a running process (a zombie waiting for its reaper is not).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] != 'Z';
}

TEST(AlertProgramsDrill, RunGoesOnWhateverTheAlertProgramsDo) {
  constexpr int kCycles = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    TempDir dir;
    drills::Layer layer(dir.path());
    // "gone" has no [connections] line: it never answers, so every cycle raises an alert.
    drills::write_settings(dir, "agent_timeout_ms = 500\nprobe_timeout_ms = 300\n", "");
    std::map<std::string, std::string> items;
    if (*c.agent) {
      items.emplace("agent_enabled", "1");
      std::string program = dir.file(std::string(c.agent) == "missing" ? "missing" : "agent");
      if (program != dir.file("missing")) dir.write("agent", c.agent, true);
      layer.set_agent_program("(Server Alert)", {program});
    }
    if (*c.command) {
      items.emplace("cmd_enabled", "1");
      dir.write("serveralert.cmd", c.command, true);
    }
    std::int64_t id = layer.add_before("gone", items);
    std::int64_t since = current_time().epoch_ms();
    std::string out;
    std::size_t err_bytes = 0;
    {
      Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
      // A cycle is the probe's 300 ms, at most the agent's 500 ms and the 990 ms wait: a
      // program that held the run up would blow this bound.
      bool cycled = wait_until([&] { return monitor.count(kDown) >= kCycles; }, 12000);
      EXPECT_TRUE(cycled) << monitor.out();
      if (c.floods) {
        EXPECT_TRUE(wait_until([&] { return monitor.err_size() >= kFloodBytes; }, 20000))
            << monitor.err_size() << " bytes on standard error";
      }
      monitor.send_signal(SIGTERM);
      EXPECT_EQ(monitor.wait_exit(10000), 0) << monitor.out();
      out = monitor.out();
      err_bytes = monitor.err_size();
    }
    EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
    EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;
    EXPECT_EQ(out.find("aaaa"), std::string::npos) << "agent output reached standard output";
    int alerts = 0;
    for (auto at = out.find(kDown); at != std::string::npos; at = out.find(kDown, at + 1)) ++alerts;
    int failed = 0;
    for (auto at = out.find(kFailed); at != std::string::npos; at = out.find(kFailed, at + 1))
      ++failed;
    // The stop comes while a flood is still being written: that agent is ended by the stop,
    // and its alert alone is not completed.
    if (c.floods && *c.agent) {
      EXPECT_LE(failed, 1) << out;
    } else {
      EXPECT_EQ(failed, c.alert_fails ? alerts : 0) << out;
    }

    // The programs that hung: an agent past its time is killed with its children; command
    // files run on, and are ended here.
    if (std::string(c.what).ends_with("hangs")) {
      EXPECT_FALSE(pids_in(dir.file("pids")).empty()) << "the program never ran";
    }
    for (pid_t pid : pids_in(dir.file("pids"))) {
      if (*c.agent) {
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 3000))
            << "process " << pid << " of a timed-out agent outlived it";
      }
      if (alive(pid)) kill(pid, SIGKILL);
    }
    drills::CheckState state = layer.read(id);
    EXPECT_EQ(drills::whole_problem(state, since), "");
    EXPECT_EQ(state.status, "99");
    EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
    std::printf("[ drill    ] %s: %d alerts, %d failed, %zu bytes of output, %lld ms\n", c.what,
                alerts, failed, err_bytes, drills::elapsed_ms(started));
  }
}

}  // namespace
