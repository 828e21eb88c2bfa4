#include "platform/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
    std::string text;
  };
  const Case cases[] = {
      {"exit 0\n", RunResult::kExited, 0, "exited with status 0"},
      {"exit 3\n", RunResult::kExited, 3, "exited with status 3"},
      {"kill -TERM $$\n", RunResult::kSignaled, SIGTERM,
       std::string("was ended by signal 15 (") + strsignal(SIGTERM) + ")"},
  };
  for (const Case& c : cases) {
    RunResult result = run_program(script("s", c.body), {}, "", {}, 10000);
    EXPECT_EQ(result.outcome, c.outcome) << c.body;
    EXPECT_EQ(result.status, c.status) << c.body;
    EXPECT_EQ(outcome_text(result), c.text);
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
  // Time enough for the script to start its child and write both ids on a loaded machine.
  RunResult result = run_program(program, {}, "", {}, 2000);
  EXPECT_EQ(result.outcome, RunResult::kTimedOut);
  EXPECT_EQ(outcome_text(result), "ran past its time-out and was killed");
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

// Files that cannot be started, each with the reason an administrator reads: started by
// run_program by their path, and by start_detached by their name from the current directory.
// None of them is ever handed to a shell instead.
struct StartFailure {
  const char* file;
  const char* content;  // nullptr: no such file; "/": a directory
  bool executable;
  int error;
  std::string reason;  // after the path
};

const StartFailure kStartFailures[] = {
    {"missing", nullptr, false, ENOENT, " not found"},
    {"not-executable", "#!/bin/sh\necho ran > ran\n", false, EACCES, " is not executable"},
    {"no-interpreter", "echo ran > ran\n", true, ENOEXEC,
     " is neither a program nor a script with a #! line"},
    {"bad-interpreter", "#!/no/such/shell -e\necho ran > ran\n", true, ENOENT,
     std::string(" has a bad interpreter line \"#!/no/such/shell -e\": ") + strerror(ENOENT)},
    // Saved with CR LF line ends: the kernel looks for "/bin/sh\r".
    {"crlf-interpreter", "#!/bin/sh\r\necho ran > ran\r\n", true, ENOENT,
     std::string(" has a bad interpreter line \"#!/bin/sh\\r\": ") + strerror(ENOENT)},
    {"interpreter-not-executable", "#!./not-executable\necho ran > ran\n", true, EACCES,
     std::string(" has a bad interpreter line \"#!./not-executable\": ") + strerror(EACCES)},
    {"directory", "/", true, EACCES, " is a directory"},
};

class StartFailureTest : public ProcessTest {
 protected:
  void SetUp() override {
    for (const StartFailure& c : kStartFailures) {
      if (c.content && std::string(c.content) == "/") {
        ASSERT_EQ(mkdir(dir_.file(c.file).c_str(), 0755), 0);
      } else if (c.content) {
        dir_.write(c.file, c.content, c.executable);
      }
    }
  }
};

TEST_F(StartFailureTest, RunProgramSaysWhyAndNamesTheFile) {
  CurrentDirectory here(dir_.path());
  for (const StartFailure& c : kStartFailures) {
    SCOPED_TRACE(c.file);
    RunResult result = run_program(dir_.file(c.file), {}, "input", {}, 10000);
    EXPECT_EQ(result.outcome, RunResult::kStartFailed);
    EXPECT_EQ(result.status, c.error);
    EXPECT_EQ(result.start_failure, dir_.file(c.file) + c.reason);
    EXPECT_EQ(outcome_text(result), "could not be started: " + dir_.file(c.file) + c.reason);
  }
  // Looked up in PATH: a file of that name that may not be run says so; none at all is
  // "not found".
  testing_support::ScopedEnv path("PATH", dir_.path());
  RunResult denied = run_program("not-executable", {}, "", {}, 10000);
  EXPECT_EQ(denied.status, EACCES);
  EXPECT_EQ(denied.start_failure, dir_.file("not-executable") + " is not executable");
  RunResult missing = run_program("missing", {}, "", {}, 10000);
  EXPECT_EQ(missing.status, ENOENT);
  EXPECT_EQ(missing.start_failure, "not found in PATH");
  EXPECT_EQ(dir_.read("ran"), "");
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(StartFailureTest, DetachedStartSaysWhyAndNamesTheFile) {
  CurrentDirectory here(dir_.path());
  testing_support::ScopedEnv path("PATH", "/nonexistent");
  for (const StartFailure& c : kStartFailures) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_FALSE(start_detached(c.file, {"mail1"}, &error));
    // A name that is missing or a directory here is not found at all; any other file of
    // that name is the one that failed.
    bool found = c.content && std::string(c.content) != "/";
    EXPECT_EQ(error, std::string(c.file) + ": " +
                         (found ? "./" + std::string(c.file) + c.reason
                                : "not found in the current directory or PATH"));
  }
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
