#include "platform/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "support/testing.h"

namespace platform {
namespace {

using testing_support::TempDir;
using testing_support::wait_until;

// The children of this process that are zombies, from /proc.
int zombie_children() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state == 'Z') ++count;
  }
  closedir(proc);
  return count;
}

bool process_alive(pid_t pid) { return kill(pid, 0) == 0; }

class ProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    dir_.write(name, "#!/bin/sh\n" + body, true);
    return dir_.file(name);
  }
  TempDir dir_;
};

TEST_F(ProcessTest, ReportsExitStatusAndSignal) {
  struct Case {
    std::string body;
    RunResult::Outcome outcome;
    int status;
  };
  const Case cases[] = {
      {"exit 0\n", RunResult::kExited, 0},
      {"exit 3\n", RunResult::kExited, 3},
      {"kill -TERM $$\n", RunResult::kSignaled, SIGTERM},
  };
  for (const Case& c : cases) {
    RunResult result = run_program(script("s", c.body), {}, "", {}, 10000);
    EXPECT_EQ(result.outcome, c.outcome) << c.body;
    EXPECT_EQ(result.status, c.status) << c.body;
  }
}

TEST_F(ProcessTest, PassesArgumentsEnvironmentAndInputExactly) {
  std::string out = dir_.file("out");
  std::string program =
      script("echo", "printf '%s|' \"$@\" > \"" + out + "\"\nprintf '%s' \"$EXTRA\" >> \"" + out +
                         "\"\ncat >> \"" + out + "\"\n");
  // Large enough to need several writes through the pipe.
  std::string input(300000, 'x');
  input += "\n{\"end\": true}";
  RunResult result =
      run_program(program, {"a b", "$HOME", ";rm"}, input, {{"EXTRA", "value"}}, 20000);
  ASSERT_EQ(result.outcome, RunResult::kExited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(dir_.read("out"), "a b|$HOME|;rm|value" + input);
}

TEST_F(ProcessTest, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  RunResult result =
      run_program(script("s", "exec 0<&-\nexit 0\n"), {}, std::string(1 << 20, 'y'), {}, 10000);
  EXPECT_EQ(result.outcome, RunResult::kExited);
  EXPECT_EQ(result.status, 0);
}

TEST_F(ProcessTest, OutputGoesToStandardErrorNotStandardOutput) {
  std::string program = script("s", "echo to-out\necho to-err >&2\n");
  std::string err_path = dir_.file("err");
  std::string out_path = dir_.file("stdout");
  // Point our own descriptors 1 and 2 at files for the call.
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1);
  int saved_err = dup(2);
  FILE* out = fopen(out_path.c_str(), "w");
  FILE* err = fopen(err_path.c_str(), "w");
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  RunResult result = run_program(program, {}, "", {}, 10000);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  fclose(out);
  fclose(err);
  EXPECT_EQ(result.outcome, RunResult::kExited);
  EXPECT_EQ(dir_.read("stdout"), "");
  EXPECT_EQ(dir_.read("err"), "to-out\nto-err\n");
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroupAndReaps) {
  std::string pids = dir_.file("pids");
  std::string program =
      script("s", "sleep 60 &\necho $! > \"" + pids + "\"\necho $$ >> \"" + pids + "\"\nwait\n");
  std::uint32_t start = tick_count();
  RunResult result = run_program(program, {}, "", {}, 300);
  EXPECT_EQ(result.outcome, RunResult::kTimedOut);
  EXPECT_LT(tick_count() - start, 20000u);
  std::istringstream lines(dir_.read("pids"));
  pid_t grandchild = 0;
  pid_t child = 0;
  lines >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_alive(child)) << "the child must be reaped";
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }))
      << "the program's own children must die with it";
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  RunResult missing = run_program(dir_.file("no-such-program"), {}, "", {}, 10000);
  EXPECT_EQ(missing.outcome, RunResult::kStartFailed);
  EXPECT_EQ(missing.status, ENOENT);
  dir_.write("not-executable", "#!/bin/sh\n");
  RunResult denied = run_program(dir_.file("not-executable"), {}, "", {}, 10000);
  EXPECT_EQ(denied.outcome, RunResult::kStartFailed);
  EXPECT_EQ(denied.status, EACCES);
  // A file without "#!" is no program: it is not handed to a shell instead.
  std::string ran = dir_.file("ran");
  dir_.write("no-interpreter", "echo ran > " + ran + "\n", true);
  RunResult plain = run_program(dir_.file("no-interpreter"), {}, "", {}, 10000);
  EXPECT_EQ(plain.outcome, RunResult::kStartFailed);
  EXPECT_EQ(plain.status, ENOEXEC);
  EXPECT_EQ(dir_.read("ran"), "");
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ProcessTest, FinishedChildrenAreReapedWhenAsked) {
  // What a command file re-parented to a monitor that is the first process of its namespace
  // looks like: a child of ours that ended and that nobody waits for.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_TRUE(wait_until([] { return zombie_children() == 1; }));
  reap_finished_children();
  EXPECT_EQ(zombie_children(), 0);
}

// Runs the test body with the temporary directory as the current directory.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) : saved_(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~CurrentDirectory() {
    if (chdir(saved_) != 0) perror("chdir");
    free(saved_);
  }

 private:
  char* saved_;
};

TEST_F(ProcessTest, DetachedStartFindsTheProgramInTheCurrentDirectoryFirst) {
  std::string mark = dir_.file("mark");
  script("serveralert.cmd",
         "printf '%s ' \"$@\" > \"" + mark + ".tmp\"\nmv \"" + mark + ".tmp\" \"" + mark + "\"\n");
  CurrentDirectory here(dir_.path());
  std::string error;
  ASSERT_TRUE(start_detached("serveralert.cmd", {"mail1", "14:7:30"}, &error)) << error;
  EXPECT_TRUE(wait_until([&] { return !dir_.read("mark").empty(); }));
  EXPECT_EQ(dir_.read("mark"), "mail1 14:7:30 ");
}

TEST_F(ProcessTest, DetachedStartDoesNotWaitForTheProgram) {
  std::string pid_file = dir_.file("slow.pid");
  script("slow.cmd", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                         "; exec sleep 30 >/dev/null 2>&1\n");
  CurrentDirectory here(dir_.path());
  std::string error;
  std::uint32_t start = tick_count();
  ASSERT_TRUE(start_detached("slow.cmd", {}, &error)) << error;
  EXPECT_LT(tick_count() - start, 10000u);
  // It runs on after the start returned; end it so it does not outlive the test.
  ASSERT_TRUE(wait_until([&] { return !dir_.read("slow.pid").empty(); }));
  pid_t slow = std::stoi(dir_.read("slow.pid"));
  EXPECT_TRUE(process_alive(slow));
  kill(slow, SIGKILL);
}

TEST_F(ProcessTest, DetachedStartOfAMissingOrBrokenProgramGivesAnError) {
  CurrentDirectory here(dir_.path());
  std::string error;
  EXPECT_FALSE(start_detached("statisticalert.cmd", {"x"}, &error));
  EXPECT_EQ(error, "statisticalert.cmd: not found");
  dir_.write("noshebang.cmd", "echo hi\n", true);
  error.clear();
  EXPECT_FALSE(start_detached("noshebang.cmd", {}, &error));
  EXPECT_EQ(error, std::string("noshebang.cmd: ") + strerror(ENOEXEC));
}

TEST_F(ProcessTest, ManyDetachedStartsLeaveNoZombie) {
  script("quick.cmd", "exit 0\n");
  CurrentDirectory here(dir_.path());
  for (int i = 0; i < 200; ++i) {
    std::string error;
    ASSERT_TRUE(start_detached("quick.cmd", {std::to_string(i)}, &error)) << error;
  }
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace platform
