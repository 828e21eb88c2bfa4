// notes.conf checked and read again by the real programs: `sentrel --check-settings` and
// `sentrel-admin check-settings` list every error with its line; a refused start lists them
// all too; SIGHUP to a running monitor reads the file again before the next cycle (a good
// file holds from then on, what cannot change live is said as kept, a bad file keeps the
// running settings and says why); SIGINT and SIGTERM still stop it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". An empty part would give the text's length plus one.
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const char kTwoErrors[] = "probe_timeout = 5\n# fine\nparallel_checks = 0\n";

TEST(SettingsCheckTest, BothProgramsListEveryErrorWithItsLine) {
  TempDir data;
  std::string file = data.file("notes.conf");
  struct Case {
    std::string text;  // "" writes no file
    int status;
    std::string out;
  };
  // The second text starts with a UTF-8 byte order mark, which must not become part of the first
  // key. The NUL case passes its length of 19, since a string built from the bare literal would
  // end at the NUL. No file at all counts as having no errors.
  const Case cases[] = {
      {kTwoErrors, 1,
       file + ":1: unknown key 'probe_timeout'\n" + file +
           ":3: 'parallel_checks' must be a whole number from 1 to 4096, got '0'\n"},
      {"\xEF\xBB\xBFprobe_timeout_ms = 300\n[connections]\n* = hub:7100\n", 0,
       file + ": no errors\n"},
      {std::string("monitor_name = a\0b\n", 19), 1,
       file + ":1: the line holds a NUL byte (a settings file is text)\n"},
      {"", 0, file + ": no errors\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one path, so the file of the case before is removed; otherwise the last case
    // would read the NUL text again.
    unlink(file.c_str());
    if (!c.text.empty()) data.write("notes.conf", c.text);
    // Both programs must print the same text and give the same status. The errors go to standard
    // output, and standard error stays empty.
    for (std::vector<std::string> argv :
         {std::vector<std::string>{bin_path("sentrel"), "--check-settings"},
          std::vector<std::string>{bin_path("sentrel-admin"), "check-settings"}}) {
      auto result = run_command(argv, "", {{"NOTES_DATA", data.path()}});
      EXPECT_EQ(result.status, c.status) << argv[0];
      EXPECT_EQ(result.out, c.out) << argv[0];
      EXPECT_EQ(result.err, "") << argv[0];
    }
  }
}

TEST(SettingsCheckTest, ARefusedStartListsEveryError) {
  TempDir data;
  // init runs before the malformed file is written, so it does not meet those settings.
  testing_support::run_admin(data.path(), {"init", "monitor.db"});
  data.write("notes.conf", kTwoErrors);
  auto result =
      run_command({bin_path("sentrel"), "monitor.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  EXPECT_EQ(result.status, 1);
  std::string file = data.file("notes.conf");
  // The two errors are searched for as one string, so they must follow the heading directly and in
  // the order of their lines.
  EXPECT_NE(result.out.find("Notes error: settings file is malformed: " + file +
                            ":1: unknown key 'probe_timeout'\n" + file +
                            ":3: 'parallel_checks' must be a whole number from 1 to 4096, got "
                            "'0'\n"),
            std::string::npos)
      << result.out;
}

class SettingsReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<NotesSim>(data_.file("farm.json"), R"({"servers": {"Up": {}}})");
    testing_support::run_admin(data_.path(), {"init", "monitor.db"});
    testing_support::run_admin(data_.path(), {"add", "monitor.db", "server=Up"});
    // Port 1 refuses: no check of Up is answered until the file points at the farm.
    data_.write("notes.conf", "[connections]\nUp = 127.0.0.1:1\n");
    pid_ = testing_support::start_monitor(data_);
    // Nothing may be signalled with a pid of -1: kill would then address every process the user
    // may signal.
    ASSERT_GT(pid_, 0);
    // Two headings show that the monitor has gone round its loop, so a test's SIGHUP reaches a run
    // that is well under way.
    ASSERT_TRUE(wait_until([&] { return count_of(out(), "Checking servers at ") >= 2; }))
        << out() << err();
  }
  // Ends a monitor that a test did not stop itself, for instance after a failed assertion. A child
  // already reaped is left alone, as its pid may belong to another process by then.
  void TearDown() override {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return data_.read("out.txt"); }
  std::string err() const { return data_.read("err.txt"); }
  bool running() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended. That
    // second answer comes only once, so it is kept in ended_.
    if (!ended_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return !ended_;
  }
  // Sends SIGHUP and waits until standard error says `text`.
  void reload_until(const std::string& text) {
    // Counted before the signal is sent, so the same message from an earlier reload is not taken
    // for the new one.
    int said = count_of(err(), text);
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
    // Also stops waiting when the monitor ends, so a crash is reported at once by the check below
    // and not as a timeout.
    ASSERT_TRUE(wait_until([&] { return !running() || count_of(err(), text) > said; }))
        << out() << err();
    ASSERT_TRUE(running()) << "SIGHUP ended the run\n" << out() << err();
  }
  // Waits without a time limit for the child to end. A death by the signal itself gives 128 plus
  // its number, 143 for SIGTERM, so a result of 0 means the monitor handled the signal and exited
  // normally.
  int stop_with(int signal_number) {
    EXPECT_EQ(kill(pid_, signal_number), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Declared before sim_ and so destroyed after it: the simulator is gone before the directory
  // with its farm.json.
  TempDir data_;
  std::unique_ptr<NotesSim> sim_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

TEST_F(SettingsReloadTest, AGoodFileHoldsFromTheNextCycleAndWhatCannotChangeIsSaidAsKept) {
  EXPECT_EQ(count_of(out(), "Up responded in"), 0) << out();
  // Changes three things at once: a setting that is fixed while the monitor runs, one that changes
  // live, and the address of Up.
  data_.write("notes.conf", "busy_timeout_ms = 300\nprobe_timeout_ms = 1500\n[connections]\nUp = " +
                                sim_->address() + "\n");
  reload_until(" read again; it holds from this cycle\n");
  EXPECT_TRUE(wait_until([&] { return count_of(out(), "Up responded in") >= 1; })) << out();
  // The first notes.conf does not set busy_timeout_ms, so the 5000 reported as running is the
  // program's own value.
  EXPECT_NE(err().find("sentrel: SIGHUP: busy_timeout_ms (running: 5000; in the file: 300) "
                       "cannot change while the monitor runs: kept until a restart\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("probe_timeout_ms"), std::string::npos) << "it changes live: " << err();
  EXPECT_EQ(stop_with(SIGTERM), 0);
  EXPECT_TRUE(out().ends_with("program stopped\n")) << out();
}

TEST_F(SettingsReloadTest, ABadFileKeepsTheRunningSettingsAndListsItsErrors) {
  data_.write("notes.conf", "[connections]\nUp = " + sim_->address() + "\n");
  reload_until(" read again; it holds from this cycle\n");
  ASSERT_TRUE(wait_until([&] { return count_of(out(), "Up responded in") >= 1; })) << out();
  std::string bad = kTwoErrors;
  // The bad file also sends Up back to the refusing port. Had any of it been taken up, the answers
  // counted below would stop.
  bad += "[connections]\nUp = 127.0.0.1:1\n";
  data_.write("notes.conf", bad);
  reload_until("; the running settings are kept:\n");
  std::string file = data_.file("notes.conf");
  EXPECT_NE(
      err().find("sentrel: SIGHUP: " + file + " not taken up; the running settings are kept:\n" +
                 file + ":1: unknown key 'probe_timeout'\n" + file +
                 ":3: 'parallel_checks' must be a whole number from 1 to 4096, got '0'\n"),
      std::string::npos)
      << err();
  // The farm still answers: the address of the running settings.
  int answered = count_of(out(), "Up responded in");
  // Two more answers are asked for, since one could belong to a check already under way when the
  // file was read.
  EXPECT_TRUE(wait_until([&] { return count_of(out(), "Up responded in") >= answered + 2; }))
      << out();
  // Taken away, it keeps them too.
  unlink(file.c_str());
  // For a running monitor a file that is gone is a failed reload, whereas --check-settings reports
  // no errors when there is none.
  reload_until(file + ": the file is gone\n");
  EXPECT_EQ(stop_with(SIGINT), 0);
  EXPECT_TRUE(out().ends_with("program stopped\n")) << out();
}

}  // namespace
