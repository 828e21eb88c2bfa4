// The real sentrel, run under a pseudo terminal against a real monitoring database and a
// notes-sim farm on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/postgres_cluster.h"
#include "support/pty_process.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::contains_match;
using testing_support::matches_whole;
using testing_support::NotesSim;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;

// A run that got as far as opening its session ends with this line, and tests check it with
// ends_with, so nothing may be printed after it. A run whose session could not start must not
// print it.
const char kStopped[] = "program stopped\n";

// sentrel started on a pseudo terminal, in `directory`, with NOTES_DATA set to it.
class PtyMonitor : public testing_support::PtyProcess {
 public:
  PtyMonitor(const std::string& directory, const std::vector<std::string>& arguments)
      : PtyProcess(command_line(arguments), testing_support::PtyOptions::in(directory)) {}

 private:
  static std::vector<std::string> command_line(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{bin_path("sentrel")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
};

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  // Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

using Items = testing_support::TextItems;

// A data directory with a monitoring database "monitor.db", made and read back through the
// Notes layer in this process, and optionally a notes-sim farm.
class MonitorTest : public ::testing::Test {
 protected:
  // The variable is set before the session starts, so that monitor.db lands in the temporary
  // directory, where sentrel looks for it and where some tests open it by its path.
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
  }
  // googletest calls this before the fixture's members are destroyed, so the session ends while
  // the directory and the variable still exist.
  void TearDown() override { end_session(session_, kReserved); }

  // Starts notes-sim with `farm` and points every server name at it.
  void start_farm(const std::string& farm, const std::string& settings = "") {
    // A second call within one test replaces the simulator and rewrites notes.conf, so a monitor
    // has to be started after the call whose farm it should use.
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm);
    // `settings` goes in front of the section header; placed after it, its keys would be read as
    // connection entries. Its last line therefore has to end with a newline.
    dir_.write("notes.conf", settings + "[connections]\n* = " + sim_->address() + "\n");
  }

  std::int64_t add_server(const Items& items) {
    LNDatabase db = open_db();
    return testing_support::add_server_document(db, items);
  }

  // The document as stored now.
  LNDocument stored(std::int64_t id) {
    LNDocument doc;
    LNDatabase db = open_db();
    open_document_by_id(db, id, doc);
    return doc;
  }

  // Reads the document anew on each call, so it can be polled with wait_until until the monitor
  // process has stored the item.
  bool has(std::int64_t id, const char* name) { return item_exists(stored(id), name); }

  // The first value of a text item; "<absent>" when there is none.
  std::string status_of(std::int64_t id) {
    // Existence and value are read from one copy of the document, so a store by the monitor
    // between the two steps cannot mix two states.
    LNDocument doc = stored(id);
    if (!item_exists(doc, "status")) return "<absent>";
    ItemValues values = item_values(doc, "status");
    // An item with no value or several yields a text that equals no expected status, so the
    // comparison fails with a readable message.
    return values.texts.size() == 1 ? values.texts[0] : "<not one text>";
  }

  // Callers make sure that the item exists first. An item of the wrong kind is recorded as a
  // failure, and an empty one gives 0, which is earlier than a real check time.
  std::int64_t check_time_ms(std::int64_t id) {
    ItemValues values = item_values(stored(id), "server_check_dt");
    EXPECT_EQ(values.kind, ItemKind::kDatetime);
    return values.datetimes.empty() ? 0 : values.datetimes[0].epoch_ms();
  }

  std::unique_ptr<PtyMonitor> run(const std::vector<std::string>& arguments) {
    return std::make_unique<PtyMonitor>(dir_.path(), arguments);
  }

  // Presses a key once `text` shows and expects the normal stop.
  void stop_with_key_after(PtyMonitor& monitor, const std::string& text) {
    ASSERT_TRUE(monitor.shows(text)) << monitor.output();
    // Looked at before the key is sent, because the program puts the terminal back into its
    // everyday mode when it stops.
    EXPECT_FALSE(monitor.terminal_restored()) << "keys must count without Enter";
    monitor.press('q');
    EXPECT_EQ(monitor.wait_exit(), 0) << monitor.output();
    // wait_exit has drained the terminal by now, so the end of the collected text is the true end
    // of the run.
    EXPECT_TRUE(monitor.output().ends_with(kStopped)) << monitor.output();
    EXPECT_TRUE(monitor.terminal_restored());
  }

  // Two cycles stored the document: the monitor went on past its first cycle and wait.
  void expect_two_cycles_then_stop(std::int64_t id, pid_t pid) {
    // The callers give the monitor an output that cannot be read back, so progress is followed
    // through the database alone.
    EXPECT_TRUE(wait_until([&] { return has(id, "server_check_dt"); }));
    // The second look at the item avoids reading a value that is absent when the wait above timed
    // out.
    std::int64_t first = has(id, "server_check_dt") ? check_time_ms(id) : 0;
    // A later check time can come only from another cycle's store, which shows that the first
    // pause was not taken for a key or an end.
    EXPECT_TRUE(
        wait_until([&] { return has(id, "server_check_dt") && check_time_ms(id) > first; }));
    kill(pid, SIGTERM);
    int status = 0;
    // These children are not owned by a PtyMonitor, so they are reaped here, with a wait that has
    // no timeout.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A program that handles SIGTERM exits by itself with 0; one that dies of it, or died earlier
    // of a broken pipe, is reported as ended by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  LNDatabase open_db() {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    return db;
  }

  // Declared first and so destroyed last: the simulator, the variable and the session handle are
  // gone before the directory is.
  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;

 private:
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

// ---- Command line ------------------------------------------------------------------------

TEST_F(MonitorTest, CommandLineIsCheckedBeforeNotesIsTouched) {
  const std::string usage = "\nusage: sentrel <database name> <seconds between each check>\n";
  const std::string interval = "\nthe time between each check must be between 1 and 999 seconds\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    std::string reason;  // what standard error names, when it is checked
  };
  // The rows cover a wrong number of arguments, then values just outside 1 to 999, then text that
  // reads as 0, then numbers too big for 32 bits. The negative one is a trap of the same kind:
  // -4294967295 plus 2^32 is 1, so a conversion that dropped the upper bits would accept it.
  const Case rejected[] = {
      {{}, usage, ""},
      {{"monitor.db"}, usage, ""},
      {{"monitor.db", "5", "extra"}, usage, ""},
      {{"monitor.db", "0"}, interval, "interval of 0 seconds"},
      {{"monitor.db", "1000"}, interval, "interval of 1000 seconds"},
      {{"monitor.db", "3600"}, interval, "interval of 3600 seconds"},
      {{"monitor.db", "-5"}, interval, "interval of -5 seconds"},
      {{"monitor.db", "abc"}, interval, "interval of 0 seconds"},
      {{"monitor.db", ""}, interval, "interval of 0 seconds"},
      // Too long for 32 bits: must not wrap around into the range (4294967297 = 2^32 + 1).
      {{"monitor.db", "4294967297"}, interval, ""},
      {{"monitor.db", "99999999999999999999999"}, interval, ""},
      {{"monitor.db", "-4294967295"}, interval, ""},
  };
  // A broken settings file proves that the session was never started.
  dir_.write("notes.conf", "no_such_key = 1\n");
  for (const Case& c : rejected) {
    std::vector<std::string> argv{bin_path("sentrel")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = testing_support::run_command(argv, "", {{"NOTES_DATA", dir_.path()}});
    // The last argument labels a failure; for the row without arguments that is the program's
    // path.
    EXPECT_EQ(result.status, 1) << argv.back();
    EXPECT_EQ(result.out, c.output) << argv.back();
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << argv.back() << ": " << result.err;
  }
}

TEST_F(MonitorTest, AcceptedIntervalsReachTheDatabase) {
  // Only the leading digits count: "1e2" is 1 second and "10s" 10.
  for (const char* accepted : {"1", "999", "10s", "1e2", "+7", "  7", "\t12abc"}) {
    auto result = testing_support::run_command({bin_path("sentrel"), "missing.db", accepted}, "",
                                               {{"NOTES_DATA", dir_.path()}});
    EXPECT_EQ(result.status, 1) << accepted << ": failed before its first cycle";
    EXPECT_TRUE(result.out.starts_with("Notes error: database file not found")) << result.out;
    EXPECT_TRUE(result.out.ends_with(kStopped)) << result.out;
  }
}

TEST_F(MonitorTest, SessionThatCannotStartIsANotesErrorWithStatusOne) {
  dir_.write("notes.conf", "probe_timeout_ms = 100\nno_such_key = 1\n");
  auto result = testing_support::run_command({bin_path("sentrel"), "monitor.db", "5"}, "",
                                             {{"NOTES_DATA", dir_.path()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.starts_with("Notes error: ")) << result.out;
  EXPECT_NE(result.out.find("notes.conf:2"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("program stopped"), std::string::npos) << result.out;
}

// A failure before the first cycle ends with status 1, so that a service manager keeps the
// monitor down instead of starting it again every few seconds; the lines stay the same.
TEST_F(MonitorTest, MissingDatabaseStopsBeforeAnyCycleWithoutClearing) {
  PtyMonitor monitor(dir_.path(), {"absent.db", "1"});
  EXPECT_EQ(monitor.wait_exit(), 1);
  EXPECT_EQ(monitor.output(),
            "Notes error: database file not found: " + dir_.file("absent.db") + "\n" + kStopped);
}

TEST_F(MonitorTest, OutputToAFileCarriesNoClearSequence) {
  start_farm(R"({"servers": {"Up": {}}})");
  add_server({{"server", "Up"}});
  // Standard input is a pipe holding a byte: it counts as a key after the first pause.
  auto result = testing_support::run_command({bin_path("sentrel"), "monitor.db", "1"}, "k",
                                             {{"NOTES_DATA", dir_.path()}});
  EXPECT_EQ(result.status, 0);
  // The escape character opens the clear sequence that a terminal gets at the start of a cycle.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_TRUE(contains_match(result.out,
                             "^\nChecking servers at .*\n\nUp "
                             "responded in [0-9]+ms\nprogram stopped\n$"))
      << result.out;
}

// ---- Cycles ------------------------------------------------------------------------------

TEST_F(MonitorTest, EmptyViewShowsOnlyTheClearedScreenAndBanner) {
  auto monitor = run({"monitor.db", "1"});
  // The second banner shows that a cycle without documents does not end the run.
  ASSERT_TRUE(wait_until([&] { return count_of(monitor->output(), "Checking servers") >= 2; }))
      << monitor->output();
  monitor->press(' ');
  EXPECT_EQ(monitor->wait_exit(), 0);
  // Every cycle: the clear, an empty line, the banner (asctime form, zero-padded day), an
  // empty line; then nothing until the next cycle.
  const std::string cycles(
      "^(\x1b\\[H\x1b\\[2J\x1b\\[3J\nChecking servers at (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] [0-2][0-9]:[0-5][0-9]:"
      "[0-6][0-9] [0-9]{4}\n\n)+program stopped\n$");
  // The group may repeat any number of times, because another cycle can begin before the key is
  // noticed.
  EXPECT_TRUE(matches_whole(monitor->output(), cycles)) << monitor->output();
}

TEST_F(MonitorTest, StatusAfterOneCheck) {
  // The names starting with "down" are left out of the farm on purpose: a server the farm does not
  // know counts as not responding.
  start_farm(R"({"servers": {"up00": {}, "up0": {}, "up1": {}, "up5": {}, "up66": {},
                 "up99": {}, "upnone": {}}})");
  struct Case {
    Items items;
    std::string status_after;
    bool answers;
  };
  // Just the exact text "0" switches a check off; "00" is checked like other values. A server that
  // answers turns an existing status into "1" but gets none if it had none, while one that does
  // not answer gets "99" either way.
  std::vector<Case> cases = {
      {{{"server", "up0"}, {"status", "0"}}, "0", true},
      {{{"server", "up00"}, {"status", "00"}}, "1", true},
      {{{"server", "up1"}, {"status", "1"}}, "1", true},
      {{{"server", "up5"}, {"status", "5"}}, "1", true},
      {{{"server", "up66"}, {"status", "66"}}, "1", true},
      {{{"server", "up99"}, {"status", "99"}}, "1", true},
      {{{"server", "upnone"}}, "<absent>", true},
      {{{"server", "down1"}, {"status", "1"}, {"server_response_ms", "12"}}, "99", false},
      {{{"server", "downnone"}}, "99", false},
      {{{"status", "1"}}, "99", false},  // no "server": probed as "no name", which is unknown
  };
  std::vector<std::int64_t> ids;
  // `ids` runs parallel to `cases`, and the loop at the end pairs them by index.
  for (const Case& c : cases) ids.push_back(add_server(c.items));
  auto monitor = run({"monitor.db", "5"});
  // The documents are read after the exit, when the stores of the cycle are finished. The interval
  // of 5 seconds leaves time to press the key before a second banner would spoil the count below.
  stop_with_key_after(*monitor, "upnone responded in");
  const std::string& out = monitor->output();
  EXPECT_EQ(count_of(out, "Checking servers at "), 1);
  // The trailing space matters: without it the search would also hit "up00 responded in".
  EXPECT_EQ(out.find("up0 "), std::string::npos) << "status 0 prints nothing";
  EXPECT_TRUE(contains_match(out, "\nup00 responded in [0-9]+ms\n"));
  EXPECT_NE(out.find("\ndown1 **not responding**\n"), std::string::npos);
  EXPECT_NE(out.find("\nno name **not responding**\n"), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.items.front().second);
    EXPECT_EQ(status_of(ids[i]), c.status_after);
    if (c.status_after == "0") {
      EXPECT_FALSE(has(ids[i], "server_check_dt"));
      continue;
    }
    EXPECT_TRUE(has(ids[i], "server_check_dt"));
    // The item exists exactly when the server answered. For down1, which started with "12", this
    // means that the old value has to be removed and not just left unchanged.
    EXPECT_EQ(has(ids[i], "server_response_ms"), c.answers);
  }
}

TEST_F(MonitorTest, StatusZeroDocumentIsNotStoredAtAll) {
  start_farm(R"({"servers": {"quiet": {}}})");
  std::int64_t id = add_server({{"server", "quiet"}, {"status", "0"}});
  LNDatetime before = modified_time(stored(id));
  auto monitor = run({"monitor.db", "1"});
  // The second banner comes after the whole first cycle, so the document has been passed over at
  // least once by then.
  ASSERT_TRUE(wait_until([&] { return count_of(monitor->output(), "Checking servers") >= 2; }));
  monitor->press('q');
  EXPECT_EQ(monitor->wait_exit(), 0);
  // An unchanged modification time also rules out a store that wrote the same values again.
  EXPECT_EQ(modified_time(stored(id)), before);
}

TEST_F(MonitorTest, ServerThatStopsAnsweringLosesItsResponseTime) {
  start_farm(R"({"servers": {"mail1": {}}})");
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  auto monitor = run({"monitor.db", "1"});
  ASSERT_TRUE(monitor->shows("mail1 responded in")) << monitor->output();
  // The line on the terminal comes before the store, so the item has to be waited for and not read
  // at once.
  ASSERT_TRUE(wait_until([&] { return has(id, "server_response_ms"); }));
  std::int64_t first_check = check_time_ms(id);
  EXPECT_EQ(status_of(id), "1");
  // The farm is changed while simulator and monitor keep running, so the same process sees the
  // server first up and then down.
  sim_->write_farm(R"({"servers": {"mail1": {"state": "down"}}})");
  stop_with_key_after(*monitor, "mail1 **not responding**\n");
  EXPECT_EQ(status_of(id), "99");
  EXPECT_FALSE(has(id, "server_response_ms"));
  EXPECT_GT(check_time_ms(id), first_check);
}

// ---- Keys and stop signals -----------------------------------------------------------------

TEST_F(MonitorTest, KeyWaitingAtStartLetsTheFirstCycleRunInFull) {
  start_farm(R"({"servers": {"A": {}, "B": {}}})");
  std::int64_t a = add_server({{"server", "A"}});
  std::int64_t b = add_server({{"server", "B"}});
  auto monitor = run({"monitor.db", "5"});
  // The byte may arrive before the program has changed the terminal's mode. It has to stay queued
  // through that change; if it were discarded, the run would go on and wait_exit would time out.
  monitor->press('k');
  EXPECT_EQ(monitor->wait_exit(), 0) << monitor->output();
  const std::string& out = monitor->output();
  EXPECT_EQ(count_of(out, "Checking servers at "), 1) << out;
  EXPECT_TRUE(contains_match(out,
                             "\nA responded in [0-9]+ms\nB responded in "
                             "[0-9]+ms\nprogram stopped\n$"))
      << out;
  EXPECT_TRUE(has(a, "server_check_dt"));
  EXPECT_TRUE(has(b, "server_check_dt"));
}

// The first server answers slowly, so the test can act while its check is under way; with
// one check at a time and with several in flight (the second server's then ahead of its turn).
class SlowFirstServer : public MonitorTest, public ::testing::WithParamInterface<int> {
 protected:
  // Overrides the base version, so that has to be called explicitly, and first: it creates the
  // database that add_server writes to.
  void SetUp() override {
    MonitorTest::SetUp();
    // The 1500 ms delay is far below the probe timeout of 20000 ms, so A-slow is late but still
    // counts as responding.
    start_farm(R"({"servers": {"A-slow": {"delay_ms": 1500}, "B": {}}})",
               "probe_timeout_ms = 20000\nparallel_checks = " + std::to_string(GetParam()) + "\n");
    slow_ = add_server({{"server", "A-slow"}, {"status", "1"}});
    fast_ = add_server({{"server", "B"}, {"status", "1"}});
  }
  std::int64_t slow_ = 0;
  std::int64_t fast_ = 0;
};

INSTANTIATE_TEST_SUITE_P(ParallelChecks, SlowFirstServer, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the names InFlight1 and InFlight8; googletest does not accept
                           // names with spaces or punctuation here.
                           return "InFlight" + std::to_string(info.param);
                         });

TEST_P(SlowFirstServer, KeyPressedDuringTheChecksStopsAfterTheCycle) {
  auto monitor = run({"monitor.db", "5"});
  // The banner is printed before the first result, so the key lands within A-slow's 1500 ms delay.
  ASSERT_TRUE(monitor->shows("Checking servers at "));
  monitor->press('k');
  EXPECT_EQ(monitor->wait_exit(), 0);
  const std::string& out = monitor->output();
  EXPECT_EQ(count_of(out, "Checking servers at "), 1) << out;
  // With 8 checks in flight B's answer is there first, yet its line has to wait for A-slow's turn.
  // The output is therefore the same for both parameters.
  EXPECT_TRUE(contains_match(out,
                             "\nA-slow responded in [0-9]+ms\nB responded in "
                             "[0-9]+ms\nprogram stopped\n$"))
      << out;
  EXPECT_TRUE(has(fast_, "server_check_dt"));
}

TEST_P(SlowFirstServer, StopSignalDuringTheChecksStoresTheCurrentDocumentAndSkipsTheRest) {
  auto monitor = run({"monitor.db", "5"});
  ASSERT_TRUE(monitor->shows("Checking servers at "));
  ASSERT_EQ(kill(monitor->pid(), SIGTERM), 0);
  EXPECT_EQ(monitor->wait_exit(), 0);
  const std::string& out = monitor->output();
  // The two newlines are the end of the banner and the empty line after it, so A-slow's is the
  // first result. B must have no line, even if its answer has already arrived.
  EXPECT_TRUE(contains_match(out,
                             "\n\nA-slow responded in [0-9]+ms\nprogram "
                             "stopped\n$"))
      << out;
  EXPECT_TRUE(has(slow_, "server_check_dt"));
  EXPECT_TRUE(has(slow_, "server_response_ms"));
  EXPECT_FALSE(has(fast_, "server_check_dt"));
}

TEST_F(MonitorTest, StopSignalDuringTheWaitStopsAtOnce) {
  start_farm(R"({"servers": {"Up": {}}})");
  std::int64_t id = add_server({{"server", "Up"}});
  for (int stop_signal : {SIGINT, SIGTERM}) {  // SIGHUP reads the settings again
    SCOPED_TRACE(stop_signal);
    // Interval 999: each pause of the wait is 9.99 s, a wait 989 s.
    auto monitor = run({"monitor.db", "999"});
    ASSERT_TRUE(monitor->shows("Up responded in")) << monitor->output();
    ASSERT_TRUE(wait_until([&] { return has(id, "server_response_ms"); }));
    ASSERT_EQ(kill(monitor->pid(), stop_signal), 0);
    EXPECT_EQ(monitor->wait_exit(5000), 0) << "a stop must not wait for the pause to end";
    EXPECT_TRUE(monitor->terminal_restored());
    EXPECT_TRUE(monitor->output().ends_with("ms\nprogram stopped\n")) << monitor->output();
  }
}

// Starts sentrel without a terminal: standard input closed or /dev/null, standard output
// `out_fd`. Returns its pid.
pid_t spawn_without_terminal(const std::string& data, bool close_input, int out_fd) {
  std::string program = bin_path("sentrel");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    if (close_input) {
      // Once 0 is closed, the next descriptor the program opens can get that number, so its
      // standard input may turn out to be some unrelated file.
      close(STDIN_FILENO);
    } else {
      // Reading from here reports the end of input at once, which must not be taken for a key.
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
    }
    setenv("NOTES_DATA", data.c_str(), 1);
    // The argument list is variadic, so the terminating null needs the cast to be passed as a
    // pointer.
    execl(program.c_str(), program.c_str(), "monitor.db", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST_F(MonitorTest, OutputReaderThatGoesAwayDoesNotStopTheChecks) {
  start_farm(R"({"servers": {"Up": {}}})");
  std::int64_t id = add_server({{"server", "Up"}});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Closed before the fork, so that the child does not inherit a read end. With none left, a write
  // to the pipe raises SIGPIPE, whose default action would end the monitor.
  close(out[0]);  // nobody will ever read the monitor's output
  pid_t pid = spawn_without_terminal(dir_.path(), false, out[1]);
  close(out[1]);
  ASSERT_GT(pid, 0);
  expect_two_cycles_then_stop(id, pid);
}

TEST_F(MonitorTest, ClosedStandardInputIsNoKey) {
  start_farm(R"({"servers": {"Up": {}}})");
  std::int64_t id = add_server({{"server", "Up"}});
  int null_fd = open("/dev/null", O_WRONLY);
  pid_t pid = spawn_without_terminal(dir_.path(), true, null_fd);
  close(null_fd);
  ASSERT_GT(pid, 0);
  expect_two_cycles_then_stop(id, pid);
}

// ---- One monitor active on a file, the others standing by --------------------------------

// Two monitors on monitor.db: the first checks, the second stands by. lease_renew_ms 500.
class StandbyTest : public MonitorTest {
 protected:
  static constexpr int kRenewMs = 500;

  // A farm where the servers `down` do not answer, each paging through a serveralert.cmd
  // that adds a line to pages.log per run.
  void start_down_farm(const std::vector<std::string>& down) {
    start_farm(R"({"servers": {}})", "lease_renew_ms = " + std::to_string(kRenewMs) + "\n");
    dir_.write("serveralert.cmd",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.file("pages.log") + "'\n", true);
    for (const std::string& server : down) {
      add_server({{"server", server}, {"status", "1"}, {"cmd_enabled", "1"}});
    }
  }

  int pages() { return count_of(dir_.read("pages.log"), "\n"); }

  // The first monitor checking, the second standing by with its one line.
  std::pair<std::unique_ptr<PtyMonitor>, std::unique_ptr<PtyMonitor>> start_pair() {
    auto first = run({"monitor.db", "1"});
    EXPECT_TRUE(first->shows("Checking servers at")) << first->output();
    auto second = run({"monitor.db", "1"});
    const std::string line =
        "standing by: monitor.db is watched by " + holder(first->pid()) + " since ";
    EXPECT_TRUE(second->shows(line)) << second->output();
    return {std::move(first), std::move(second)};
  }

  static std::string holder(pid_t pid) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(pid);
  }
};

TEST_F(StandbyTest, TheSecondMonitorStandsByAndTakesOverWhenTheFirstIsKilled) {
  start_down_farm({"Mail1"});
  auto monitors = start_pair();
  auto& first = monitors.first;
  auto& second = monitors.second;
  // Three more cycles of the first: the second shows its one line and checks nothing.
  int cycles = count_of(first->output(), "Checking servers at");
  ASSERT_TRUE(
      wait_until([&] { return count_of(first->output(), "Checking servers at") >= cycles + 3; }));
  EXPECT_EQ(count_of(second->output(), "standing by:"), 1) << second->output();
  EXPECT_EQ(second->output().find("Checking servers"), std::string::npos) << second->output();

  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  first->wait_exit();
  ASSERT_TRUE(second->shows("sentrel: took over monitor.db from " + holder(first->pid()) +
                            "; the farm went unwatched for at most "))
      << second->output();
  auto took_over = std::chrono::steady_clock::now();
  ASSERT_TRUE(second->shows("Mail1 **not responding**")) << second->output();
  // Within a renew period and a cycle, with room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took_over - killed).count(),
            kRenewMs + 1000 + 4000);
  stop_with_key_after(*second, "**not responding**");
}

TEST_F(StandbyTest, AKeyOrAStopSignalEndsAStandbyAsItEndsTheMonitor) {
  start_down_farm({});
  for (int stop : {0, SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop);
    auto monitors = start_pair();
    auto& first = monitors.first;
    auto& second = monitors.second;
    if (stop == 0) {
      second->press('q');
    } else {
      ASSERT_EQ(kill(second->pid(), stop), 0);
    }
    EXPECT_EQ(second->wait_exit(5000), 0) << second->output();
    // The screen cleared, the one line, and the stop.
    const std::string& shown = second->output();
    EXPECT_TRUE(shown.starts_with("\x1b[H\x1b[2J\x1b[3Jstanding by: ")) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - std::string(kStopped).size() - 1) << shown;
    EXPECT_TRUE(shown.ends_with(kStopped)) << shown;
    EXPECT_TRUE(second->terminal_restored());
    stop_with_key_after(*first, "Checking servers at");
  }
  // The lock file stays behind, harmless: a monitor alone says nothing of it.
  auto alone = run({"monitor.db", "1"});
  stop_with_key_after(*alone, "Checking servers at");
  EXPECT_EQ(alone->output().find("standing by"), std::string::npos) << alone->output();
  EXPECT_EQ(alone->output().find("took over"), std::string::npos) << alone->output();
}

TEST_F(StandbyTest, TwoMonitorsWithThreeServersDownPageAsOne) {
  start_down_farm({"Mail1", "Mail2", "Hub"});
  auto monitors = start_pair();
  auto& first = monitors.first;
  auto& second = monitors.second;
  ASSERT_TRUE(wait_until([&] { return count_of(first->output(), "Checking servers at") >= 5; }));
  second->press('q');
  EXPECT_EQ(second->wait_exit(), 0);
  stop_with_key_after(*first, "Hub **not responding**");
  const int cycles = count_of(first->output(), "Checking servers at");
  // Each cycle of the first pages the three servers once; the second none.
  EXPECT_TRUE(wait_until([&] { return pages() >= 3 * cycles; })) << pages();
  EXPECT_EQ(pages(), 3 * cycles) << dir_.read("pages.log");
  EXPECT_EQ(second->output().find("Checking servers"), std::string::npos) << second->output();
}

// ---- Notes errors --------------------------------------------------------------------------

// Holds the write lock of a database file from outside the Notes layer, as another process
// would.
class ForeignWriteLock {
 public:
  // IMMEDIATE takes the write lock right away, where a plain BEGIN would wait for the first write.
  // The busy timeout of 10 seconds covers the case that the monitor is storing something at that
  // moment.
  explicit ForeignWriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~ForeignWriteLock() {
    // Nothing was changed, so the rollback does no more than release the lock.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  ForeignWriteLock(const ForeignWriteLock&) = delete;
  ForeignWriteLock& operator=(const ForeignWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// A lock that another process holds (a long import) is waited out: the document under check
// keeps its results and is stored once the lock is free, the cycle goes on, and standard error
// says once how long the store waited.
TEST_F(MonitorTest, ALockHeldByAnotherProcessIsWaitedOut) {
  // B-slow's probe is the window in which the test takes the lock: seconds, so that a loaded
  // machine still takes it there.
  start_farm(R"({"servers": {"A": {}, "B-slow": {"delay_ms": 4000}, "C": {}}})",
             "busy_timeout_ms = 200\nprobe_timeout_ms = 20000\n");
  std::int64_t a = add_server({{"server", "A"}, {"status", "5"}});
  std::int64_t b = add_server({{"server", "B-slow"}, {"status", "5"}});
  add_server({{"server", "C"}, {"status", "5"}});
  auto monitor = run({"monitor.db", "1"});
  // A's store is the signal that the monitor moves on to B-slow, whose 4 second probe leaves time
  // to take the lock.
  ASSERT_TRUE(wait_until([&] { return has(a, "server_check_dt"); })) << monitor->output();
  {
    // Taken while B-slow is being probed; held over several of the store's time-outs.
    ForeignWriteLock lock(dir_.file("monitor.db"));
    // The result line appears although the lock is held, because it is printed before the store is
    // tried.
    ASSERT_TRUE(monitor->shows("B-slow responded in")) << monitor->output();
    // 1500 ms is more than seven of the 200 ms busy timeouts, so the store has to be retried and
    // not given up after the first. C's line must not appear while B-slow's store is pending.
    EXPECT_FALSE(monitor->shows("C responded in", 1500)) << monitor->output();
  }
  ASSERT_TRUE(monitor->shows("C responded in")) << monitor->output();
  monitor->press('q');
  EXPECT_EQ(monitor->wait_exit(), 0);
  // C's line has to follow the notice directly, so a notice repeated for each timeout would not
  // match.
  EXPECT_TRUE(
      contains_match(monitor->output(),
                     "\nB-slow responded in [0-9]+ms\nB-slow: the database was busy \\(a lock held "
                     "by another process\\) for [0-9.]+ s; this check's results waited and are "
                     "stored\nC responded in"))
      << monitor->output();
  EXPECT_EQ(monitor->output().find("Notes error"), std::string::npos) << monitor->output();
  // The status was "5" before the check, so "1" proves that the delayed store took place.
  EXPECT_EQ(status_of(b), "1");
  EXPECT_TRUE(has(b, "server_response_ms"));
}

// A stop while a store waits for a lock ends the wait and the run: the document under check
// is not stored and the rest of the cycle is skipped.
TEST_F(MonitorTest, AStopWhileAStoreWaitsForALockEndsTheRun) {
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "key" : "SIGTERM");
    // The busy timeout of 60000 ms is twice the 30000 ms that wait_exit allows, so the run ends in
    // time only if the stop interrupts the wait for the lock.
    start_farm(R"({"servers": {"A": {}, "B-slow": {"delay_ms": 1000}, "C": {}}})",
               "busy_timeout_ms = 60000\nprobe_timeout_ms = 20000\n");
    std::int64_t a = add_server({{"server", "A"}, {"status", "5"}});
    std::int64_t b = add_server({{"server", "B-slow"}, {"status", "5"}});
    std::int64_t c = add_server({{"server", "C"}, {"status", "5"}});
    auto monitor = run({"monitor.db", "1"});
    ASSERT_TRUE(wait_until([&] { return has(a, "server_check_dt"); })) << monitor->output();
    std::optional<int> exit_status;
    {
      ForeignWriteLock lock(dir_.file("monitor.db"));
      ASSERT_TRUE(monitor->shows("B-slow responded in")) << monitor->output();
      if (by_key)
        monitor->press('q');
      else
        kill(monitor->pid(), SIGTERM);
      // Waited for inside the block, while the lock is still held; outside it, the store could
      // succeed after all and the stop would prove nothing.
      exit_status = monitor->wait_exit();
    }
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(
        contains_match(monitor->output(),
                       "\nB-slow responded in [0-9]+ms\nB-slow: the database stayed busy [^\n]* "
                       "until the stop; this check's results were not stored\nprogram stopped\n$"))
        << monitor->output();
    EXPECT_EQ(status_of(b), "5") << "the document under check must not be stored";
    EXPECT_FALSE(has(b, "server_check_dt"));
    EXPECT_FALSE(has(c, "server_check_dt"));
    // Clears the database for the second round, whose cycle would otherwise check two documents
    // for each name.
    for (std::int64_t id : {a, b, c}) {
      LNDatabase db = open_db();
      LNDocument doc;
      open_document_by_id(db, id, doc);
      remove_document(doc);
    }
  }
}

TEST_F(MonitorTest, NotesErrorInTheMiddleOfACycleEndsTheRunWithoutStoringTheDocument) {
  start_farm(R"({"servers": {"A": {}, "B-slow": {"delay_ms": 1500}, "C": {}}})",
             "probe_timeout_ms = 20000\n");
  std::int64_t a = add_server({{"server", "A"}, {"status", "5"}});
  std::int64_t b = add_server({{"server", "B-slow"}, {"status", "5"}});
  std::int64_t c = add_server({{"server", "C"}, {"status", "5"}});
  auto monitor = run({"monitor.db", "1"});
  ASSERT_TRUE(wait_until([&] { return has(a, "server_check_dt"); })) << monitor->output();
  {
    // While B-slow is being probed, its "status" (which its check changes) is damaged.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("monitor.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    std::string damage =
        "UPDATE items SET value = x'01' WHERE name = 'status' AND note_id = " + std::to_string(b);
    EXPECT_EQ(sqlite3_exec(raw, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(monitor->shows("program stopped\n")) << monitor->output();
  EXPECT_EQ(monitor->wait_exit(), 0);
  EXPECT_TRUE(monitor->terminal_restored());
  EXPECT_TRUE(contains_match(monitor->output(),
                             "\nA responded in [0-9]+ms\nB-slow responded in "
                             "[0-9]+ms\nNotes error: database file is damaged[^\n]*\n"
                             "program stopped\n$"))
      << monitor->output();
  EXPECT_EQ(status_of(a), "1");
  // Read by SQLite itself: the layer refuses B-slow's damaged document.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("monitor.db").c_str(), &raw), SQLITE_OK);
  std::string stored_items;
  std::string query =
      "SELECT name FROM items WHERE name IN ('server_check_dt', "
      "'server_response_ms') AND note_id IN (" +
      std::to_string(b) + ", " + std::to_string(c) + ")";
  sqlite3_exec(
      raw, query.c_str(),
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += std::string(values[0]) + " ";
        return 0;
      },
      &stored_items, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(stored_items, "") << "the document under check and the rest must not be stored";
}

// ---- Text from documents and servers ------------------------------------------------------

// Whatever a name or a reply holds, the terminal gets no byte that moves the cursor, ends a
// line, starts a sequence or turns the text around, but those of the monitor's own screen
// clearing.
void expect_only_printable(std::string shown) {
  const std::string clear = "\x1b[H\x1b[2J\x1b[3J";
  for (std::size_t at; (at = shown.find(clear)) != std::string::npos;)
    shown.erase(at, clear.size());
  for (unsigned char c : shown) {
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff) << "byte " << int(c);
  }
  for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae"})
    EXPECT_EQ(shown.find(raw), std::string::npos) << "a raw C1 control or bidi override";
}

TEST_F(MonitorTest, NamesAndRepliesAreShownEscapedAndPlainOnesUnchanged) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"mail1", "mail1"},
      {"mail 2/east", "mail 2/east"},
      {"Zürich-東京", "Zürich-東京"},
      {"fake\nup9 responded in 0ms", "fake\\x0Aup9 responded in 0ms"},
      {"clear\x1b[2J", "clear\\x1B[2J"},
      {"title\x1b]0;owned\x07", "title\\x1B]0;owned\\x07"},
      {"csi\xc2\x9b\x32J", "csi\\u009B2J"},
      {"raw\xff", "raw\\xFF"},
      {"bidi\xe2\x80\xaetxt", "bidi\\u202Etxt"},
  };
  nlohmann::json farm = {{"servers", nlohmann::json::object()}};
  for (const Case& c : cases) {
    if (c.name != "raw\xff") farm["servers"][c.name] = nlohmann::json::object();  // JSON is UTF-8
  }
  // mail1's statistics: one whose name drives the terminal, one the server does not know by a
  // hostile name, and a value that is no number, full of controls (which ends the check).
  farm["servers"]["mail1"] = {
      {"replies",
       {{"show stat Users\x1b[2J", "  Users = 7\r\n"},
        {"show stat Bad", "  Bad = 5\x1b]0;t\x07\xc2\x9b\xe2\x80\xae\r\n"}}}};
  start_farm(farm.dump());
  for (const Case& c : cases) {
    if (c.name == "mail1") {
      add_server({{"server", "mail1"},
                  {"status", "1"},
                  {"stat_name", "Users\x1b[2J"},
                  {"stat_value", "100"},
                  {"stat_compare", ">"},
                  {"stat_name", "Gone\x1b[2J"},
                  {"stat_value", "100"},
                  {"stat_compare", ">"},
                  {"stat_name", "Bad"},
                  {"stat_value", "100"},
                  {"stat_compare", ">"}});
    } else {
      add_server({{"server", c.name}, {"status", "1"}});
    }
  }
  auto monitor = run({"monitor.db", "5"});
  auto checked = [&](const Case& c) {
    return count_of(monitor->output(), "\n" + c.shown + " responded in ") +
           count_of(monitor->output(), "\n" + c.shown + " **not responding**\n");
  };
  ASSERT_TRUE(wait_until([&] {
    for (const Case& c : cases) {
      if (checked(c) == 0) return false;
    }
    return monitor->output().find("is not a number") != std::string::npos;
  })) << monitor->output();
  monitor->press('q');
  EXPECT_EQ(monitor->wait_exit(), 0) << monitor->output();
  const std::string& out = monitor->output();
  expect_only_printable(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(checked(c), 1) << out;
  }
  EXPECT_EQ(count_of(out, "\nup9 responded in 0ms"), 0) << "a forged line";
  EXPECT_EQ(count_of(out, "\n    statistic Users\\x1B[2J 7 [target > 100]\n"), 1) << out;
  EXPECT_EQ(count_of(out,
                     "mail1: statistic Gone\\x1B[2J is unknown to the server (it answered "
                     "\"Statistic Gone\\x1B[2J not found\"); recorded as an empty value "
                     "until it is known\n"),
            1)
      << out;
  EXPECT_EQ(count_of(out,
                     "statistic could not be checked for mail1: Bad: the value the server "
                     "gave, \" 5\\x1B]0;t\\x07\\u009B\\u202E\", is not a number\n"),
            1)
      << out;
}

// A statistic the server does not know is said once when it starts and once when it ends,
// not at every cycle; the console lines stay as they are.
TEST_F(MonitorTest, AnUnknownStatisticIsSaidOnceWhenItStartsAndOnceWhenItEnds) {
  start_farm(R"({"servers": {"mail1": {"stats": {"Server.Users": "5"}}}})");
  std::int64_t id = add_server({{"server", "mail1"},
                                {"status", "1"},
                                {"stat_name", "Server.Usrs"},
                                {"stat_value", "100"},
                                {"stat_compare", ">"},
                                {"stat_name", "Server.Users"},
                                {"stat_value", "100"},
                                {"stat_compare", ">"}});
  const std::string unknown =
      "mail1: statistic Server.Usrs is unknown to the server (it answered \"Statistic "
      "Server.Usrs not found\"); recorded as an empty value until it is known\n";
  const std::string known = "mail1: statistic Server.Usrs is known to the server again\n";
  auto monitor = run({"monitor.db", "1"});
  auto cycles = [&] { return count_of(monitor->output(), "    statistic Server.Users 5"); };
  ASSERT_TRUE(wait_until([&] { return cycles() >= 3; })) << monitor->output();
  EXPECT_EQ(count_of(monitor->output(), unknown), 1) << monitor->output();
  EXPECT_EQ(count_of(monitor->output(), known), 0);
  std::vector<std::string> results = item_values(stored(id), "stat_result").texts;
  EXPECT_EQ(results, (std::vector<std::string>{"", "", "5"})) << "recorded as an empty value";

  sim_->write_farm(
      R"({"servers": {"mail1": {"stats": {"Server.Users": "5", "Server.Usrs": "7"}}}})");
  ASSERT_TRUE(monitor->shows(known)) << monitor->output();
  int at_end = cycles();
  ASSERT_TRUE(wait_until([&] { return cycles() >= at_end + 2; })) << monitor->output();
  monitor->press('q');
  EXPECT_EQ(monitor->wait_exit(), 0) << monitor->output();
  const std::string& out = monitor->output();
  EXPECT_EQ(count_of(out, unknown), 1) << out;
  EXPECT_EQ(count_of(out, known), 1) << out;
  EXPECT_TRUE(contains_match(out,
                             "\nmail1 responded in [0-9]+ms\n    statistic Server.Usrs 7 "
                             "\\[target > 100\\]\n    statistic Server.Users 5 \\[target > "
                             "100\\]\n"))
      << out;
}

// ---- On PostgreSQL ------------------------------------------------------------------------

// "monitor.db" in [databases]: the monitor checks and stores as on a file, and never knows.
class PostgresMonitorTest : public MonitorTest {
 protected:
  void SetUp() override {
    auto& cluster = testing_support::PostgresCluster::shared();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = "m_" + name.substr(0, 50);
    cluster.create_database(name);
    databases_ = "[databases]\nmonitor.db = " + cluster.conninfo(name) + "\n";
    dir_.write("notes.conf", databases_);
    MonitorTest::SetUp();
  }

  std::string databases_;
};

TEST_F(PostgresMonitorTest, AMonitorOnPostgresqlChecksAndStoresAsOnAFile) {
  start_farm(R"({"servers": {"up1": {}, "up5": {}}})", databases_);
  std::int64_t up = add_server({{"server", "up1"}, {"status", "1"}});
  std::int64_t up5 = add_server({{"server", "up5"}, {"status", "5"}});
  std::int64_t down = add_server({{"server", "down1"}, {"status", "1"}});
  auto monitor = run({"monitor.db", "5"});
  stop_with_key_after(*monitor, "down1 **not responding**");
  EXPECT_TRUE(contains_match(monitor->output(), "\nup1 responded in [0-9]+ms\n"))
      << monitor->output();
  EXPECT_EQ(status_of(up), "1");
  EXPECT_EQ(status_of(up5), "1");
  EXPECT_EQ(status_of(down), "99");
  EXPECT_TRUE(has(up, "server_response_ms"));
  EXPECT_FALSE(has(down, "server_response_ms"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("monitor.db"))) << "no file stands in";
}

}  // namespace
