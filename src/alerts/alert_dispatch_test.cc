// The alert dispatch against the real Notes layer: a SQLite database in a temporary data
// directory, agents that are real scripts, and command files that are real scripts in the
// current directory, each writing what it receives to files.
#include "alerts/alert_dispatch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alerts/alert_command.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace {

using testing_support::TempDir;
using testing_support::wait_until;

// Shared by notes.conf and the expected error text of the hanging agent, so the two agree. It has
// to stay well below the 30 s that hangs.sh sleeps, or that script would end by itself instead of
// being killed.
constexpr int kAgentTimeoutMs = 1500;

// Every command file call and agent run appends one line to this file, so their order shows.
constexpr const char* kEventsName = "events.log";

// Writes each argument in brackets, in one write, so concurrent calls never interleave.
std::string command_file_script(const std::string& events) {
  // The brackets show how the command line was split: a server named "mail 1  east" is logged as
  // [mail] [1] [east]. $(basename "$0") lets one script body serve all the command files. The
  // events path stands between single quotes, so it must not hold one itself.
  return "#!/bin/sh\nline=\"call $(basename \"$0\")\"\nfor a in \"$@\"; do line=\"$line [$a]\"; "
         "done\nprintf '%s\\n' \"$line\" >> '" +
         events + "'\n";
}

// Saves its standard input to $1 and notes the run as "agent $2".
std::string agent_script(const std::string& events) {
  // cat reads to the end of its input before the event is appended, so once the "agent" line is in
  // the log the saved input is complete.
  return "#!/bin/sh\ncat > \"$1\"\nprintf 'agent %s\\n' \"$2\" >> '" + events + "'\n";
}

// One session for the binary: the data directory, and a current directory holding the two
// command files.
class DispatchEnvironment : public testing::Environment {
 public:
  // The data directory, its notes.conf, NOTES_DATA and the current directory are all in place
  // before start_session, so the session finds them from its first step.
  void SetUp() override {
    data_ = std::make_unique<TempDir>();
    work_ = std::make_unique<TempDir>();
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", data_->path());
    // Long enough for any agent that ends by itself, short enough to wait out one that hangs.
    data_->write("notes.conf", "agent_timeout_ms = " + std::to_string(kAgentTimeoutMs) + "\n");
    // The last argument makes the file executable. The command files lie in the directory that
    // becomes the current one, because the dispatch looks them up by bare name there or in PATH.
    work_->write("serveralert.cmd", command_file_script(events()), true);
    work_->write("statisticalert.cmd", command_file_script(events()), true);
    work_->write("agent.sh", agent_script(events()), true);
    // With a null buffer getcwd allocates the string itself; TearDown goes back to that directory
    // and then frees it.
    old_directory_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(work_->path().c_str()), 0);
    start_session(session_, 0, 0, nullptr, kReserved);
  }
  // Undoes SetUp in an order that matters: the session ends while its data directory still exists,
  // and the process leaves the work directory before that is removed.
  void TearDown() override {
    end_session(session_, kReserved);
    // The `(void)!` discards a result that the C library may mark as one to be used; a failed
    // return to the old directory is ignored here. A null pointer, left by a failed getcwd, is
    // skipped, and free accepts it.
    if (old_directory_) (void)!chdir(old_directory_);
    free(old_directory_);
    env_.reset();
    work_.reset();
    data_.reset();
  }
  // Static so that fixtures and free functions reach the directory without the environment object.
  // It dereferences the pointer, so it may be called only between SetUp and TearDown.
  static const TempDir& work() { return *work_; }
  static std::string events() { return work_->file(kEventsName); }

 private:
  LNNotesSession session_;
  char* old_directory_ = nullptr;
  static inline std::unique_ptr<TempDir> data_, work_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
};

// The initializer registers the environment before the tests run, and googletest takes ownership
// of the object, so nothing here deletes it. The variable exists just to make that call happen.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new DispatchEnvironment);

using Items = std::vector<std::pair<std::string, std::string>>;

// One-digit parts on purpose: the expected text is 9:5:3, so a padded 09:05:03 would not match.
AlertTime nine_five_three() { return {9, 5, 3}; }
// Shows that zero parts are still written out, as 0:0:0.
AlertTime midnight() { return {0, 0, 0}; }

// Each test gets a database of its own, but the work directory, the event log and the saved agent
// inputs are shared by the whole binary. Tests therefore use server names of their own, and remove
// an agent's input file before they check that the agent did not run.
class DispatchAlertTest : public testing::Test {
 protected:
  // The counter gives alerts1.db, alerts2.db and so on, so an agent set by one test is not found
  // by the next. The fixed clock makes the time argument of the command files predictable.
  void SetUp() override {
    static int counter = 0;
    std::string file = "alerts" + std::to_string(++counter) + ".db";
    create_database(file);
    find_database(file, "", database_);
    open_database(database_);
    set_alert_clock(&nine_five_three);
  }
  // Takes the fixed clock out again, whichever one the test set last, so that no test clock
  // outlives its test.
  void TearDown() override {
    set_alert_clock(nullptr);
    close_database(database_);
  }

  // A server document that holds the items, each with one text value (in that order).
  LNDocument server_document(const Items& items) {
    LNDocument document;
    create_document(database_, document);
    for (const auto& [name, value] : items) {
      LNText list;
      append_text(list, value);
      add_item(document, name, list, kItemFlags, kItemReplace, kReserved);
    }
    return document;
  }

  // Sets the agent `name`, which saves its input to agent_input(name).
  void add_agent(const std::string& name, const std::string& script = "agent.sh") {
    // The two arguments reach the script as $1, the file to save the input to, and $2, the name
    // written to the event log. Scripts that ignore them can be given too, as the failing agents
    // are.
    set_agent(database_, name, DispatchEnvironment::work().file(script),
              {agent_input_path(name), name});
  }
  static std::string agent_input_path(const std::string& name) {
    return DispatchEnvironment::work().file("input " + name + ".json");
  }
  // Returns nullopt when the file does not exist, which means the agent has not run since the file
  // was last removed. No waiting is needed: outside a check cycle a dispatch returns after its
  // agent has ended.
  static std::optional<nlohmann::json> agent_input(const std::string& name) {
    std::ifstream in(agent_input_path(name));
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in);
  }
  // The agent's input without the page's id, which differs at every run: one text value.
  static std::optional<nlohmann::json> without_page_id(std::optional<nlohmann::json> input) {
    if (!input) return input;
    nlohmann::json& items = (*input)["items"];
    // When the id is missing, operator[] adds null values whose size is 0, so the expectation
    // fails with the whole input printed instead of throwing.
    EXPECT_EQ(items["page_id"]["values"].size(), 1u) << *input;
    items.erase("page_id");
    return input;
  }

  // Dispatches, capturing standard output, and standard error too when `err` is given.
  bool dispatch(LNDocument document, const std::string& message, std::string* out,
                std::string* err = nullptr) {
    // Standard error is captured just on request; otherwise its lines go through to the test's own
    // output. googletest allows one capture per stream at a time, so each one started here is also
    // ended here.
    if (err) testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    bool result = dispatch_alert(database_, document, message);
    *out = testing::internal::GetCapturedStdout();
    if (err) *err = testing::internal::GetCapturedStderr();
    return result;
  }

  static std::string events() { return DispatchEnvironment::work().read(kEventsName); }
  // The added newline anchors the end of the line: "[kind3] [9:5:3]" does not match a line that
  // goes on with a further argument. The start is not anchored, so callers pass the line from its
  // first word.
  static bool has_event(const std::string& line) {
    return events().find(line + "\n") != std::string::npos;
  }
  // Raises a server alert that surely starts a command file, and waits for it: a command
  // file started before it has had its chance to appear too.
  void settle() {
    // The number runs through the whole binary because the log does too; a reused name would be
    // found at once from an earlier call. The awaited line ends in 9:5:3, so the fixed clock of
    // SetUp must still be set when settle is called.
    static int marker = 0;
    std::string name = "marker-" + std::to_string(++marker);
    std::string out;
    dispatch(server_document({{item::kServer, name}, {item::kCmdEnabled, "1"}}), "server", &out);
    ASSERT_TRUE(
        wait_until([&] { return has_event("call serveralert.cmd [" + name + "] [9:5:3]"); }));
  }

  LNDatabase database_;
};

// "Server" among the cases shows that the comparison with "server" respects case: with a capital
// it is a statistic alert like any other text.
TEST_F(DispatchAlertTest, TheMessageDecidesTheKind) {
  add_agent("(Server Alert)");
  add_agent("(Statistic Alert)");
  struct {
    const char* message;
    const char* agent;
    const char* command_line;  // after the server name and the time
  } cases[] = {
      {"server", "(Server Alert)", "call serveralert.cmd [kind0] [9:5:3]"},
      {"N is 97", "(Statistic Alert)", "call statisticalert.cmd [kind1] [9:5:3] [N_is_97]"},
      {"Server", "(Statistic Alert)", "call statisticalert.cmd [kind2] [9:5:3] [Server]"},
      // The empty message ends the line with a blank, which gives no argument.
      {"", "(Statistic Alert)", "call statisticalert.cmd [kind3] [9:5:3]"},
  };
  // The index builds the names kind0 to kind3 that the command lines above spell out, so a case
  // inserted in the middle means renumbering those after it.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string server = "kind" + std::to_string(index++);
    // Removes the input of an earlier case with the same agent, so that what is read below comes
    // from this dispatch.
    std::remove(agent_input_path(c.agent).c_str());
    std::string out;
    EXPECT_TRUE(dispatch(
        server_document(
            {{item::kServer, server}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
        c.message, &out));
    EXPECT_EQ(out, "");
    auto input = agent_input(c.agent);
    ASSERT_TRUE(input);
    // The message is made a std::string so that the texts are compared, not the two pointers.
    EXPECT_EQ((*input)["items"].contains(item::kStatAlert), std::string(c.message) != "server");
    EXPECT_EQ((*input)["items"]["server"]["values"][0], server);
    // The command file is started detached and may still be running when the dispatch returns, so
    // its line has to be waited for, unlike the agent's input.
    EXPECT_TRUE(wait_until([&] { return has_event(c.command_line); })) << events();
  }
}

TEST_F(DispatchAlertTest, TheAlertDocumentHoldsTheServerAndTheMessageWithItsSpaces) {
  add_agent("(Statistic Alert)");
  std::string out;
  dispatch(server_document({{item::kServer, "mail1"}, {item::kAgentEnabled, "1"}}), " N  is 120 ",
           &out);
  // The whole document is compared, so an unexpected extra item fails too. In these braces a list
  // made up of pairs that start with a string becomes a JSON object, while {"mail1"}, a single
  // element, stays an array.
  nlohmann::json expected = {{"database", database_path(database_)},
                             {"agent", "(Statistic Alert)"},
                             {"items",
                              {{"server", {{"kind", "text"}, {"values", {"mail1"}}}},
                               {"stat_alert", {{"kind", "text"}, {"values", {" N  is 120 "}}}}}}};
  EXPECT_EQ(without_page_id(agent_input("(Statistic Alert)")), expected);

  add_agent("(Server Alert)");
  dispatch(server_document({{item::kServer, "mail1"}, {item::kAgentEnabled, "1"}}), "server", &out);
  expected["agent"] = "(Server Alert)";
  expected["items"].erase("stat_alert");
  EXPECT_EQ(without_page_id(agent_input("(Server Alert)")), expected);
}

// Every page has an id of its own, which reaches the agent and the command file alike.
TEST_F(DispatchAlertTest, EveryPageHasItsOwnIdForTheAgentAndTheCommandFile) {
  DispatchEnvironment::work().write(
      "serveralert.cmd",
      "#!/bin/sh\nprintf '%s %s\\n' \"$SENTREL_PAGE_ID\" \"$1\" >> '" +
          DispatchEnvironment::work().file("ids.log") + "'\n",
      true);
  add_agent("(Server Alert)");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::string server = "paged" + std::to_string(i);
    std::string out;
    dispatch(server_document(
                 {{item::kServer, server}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
             "server", &out);
    auto input = agent_input("(Server Alert)");
    ASSERT_TRUE(input);
    std::string id = (*input)["items"]["page_id"]["values"][0];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
    // The id comes from the agent's input and the line from the command file, so finding them
    // together proves that both got the same id for this server.
    std::string line = id + " " + server + "\n";
    EXPECT_TRUE(wait_until([&] {
      return DispatchEnvironment::work().read("ids.log").find(line) != std::string::npos;
    })) << DispatchEnvironment::work().read("ids.log");
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(DispatchAlertTest, RecoveriesRunTheirOwnAgentsAndCommandFiles) {
  // The environment writes just the two alert command files, so the recovery ones are added here,
  // with the same script so that their calls land in the same log.
  for (const char* file : {"serverrecovery.cmd", "statisticrecovery.cmd"})
    DispatchEnvironment::work().write(file, command_file_script(DispatchEnvironment::events()),
                                      true);
  add_agent("(Server Recovery)");
  add_agent("(Statistic Recovery)");
  auto document = [&](const char* server) {
    return server_document(
        {{item::kServer, server}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}});
  };
  EXPECT_TRUE(dispatch_recovery(database_, document("back1"), "server"));
  EXPECT_TRUE(dispatch_recovery(database_, document("back2"), "Mem.Free is 7"));
  nlohmann::json server = {{"kind", "text"}, {"values", {"back1"}}};
  // If the agent did not run, value() throws and ends the test. Comparing all items shows that a
  // server recovery carries no message item.
  EXPECT_EQ(without_page_id(agent_input("(Server Recovery)")).value()["items"],
            nlohmann::json({{"server", server}}));
  nlohmann::json items = {{"server", {{"kind", "text"}, {"values", {"back2"}}}},
                          {"stat_recovery", {{"kind", "text"}, {"values", {"Mem.Free is 7"}}}}};
  EXPECT_EQ(without_page_id(agent_input("(Statistic Recovery)")).value()["items"], items);
  EXPECT_TRUE(wait_until([&] {
    return has_event("call serverrecovery.cmd [back1] [9:5:3]") &&
           has_event("call statisticrecovery.cmd [back2] [9:5:3] [Mem.Free_is_7]");
  })) << events();
}

TEST_F(DispatchAlertTest, OnlyTheTextZeroTurnsAReactionOff) {
  add_agent("(Server Alert)");
  struct {
    std::optional<std::string> value;  // nullopt: the item is absent
    bool on;
  } cases[] = {{"1", true},           {"0", false}, {"off", true}, {"", true},
               {std::nullopt, false}, {"00", true}, {" 0", true}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    std::string server = "switch" + std::to_string(index++);
    // The agent reaction, with the command reaction off.
    std::remove(agent_input_path("(Server Alert)").c_str());
    Items items = {{item::kServer, server}};
    // An absent item is left out altogether, which is a different case from the empty text: absent
    // is off, empty is on.
    if (c.value) items.push_back({item::kAgentEnabled, *c.value});
    std::string out;
    EXPECT_TRUE(dispatch(server_document(items), "server", &out));
    EXPECT_EQ(agent_input("(Server Alert)").has_value(), c.on);
    EXPECT_EQ(out, "");

    // The command reaction, with the agent reaction off.
    std::remove(agent_input_path("(Server Alert)").c_str());
    // The suffix keeps the command call apart from the agent half of the case, so a line found in
    // the log can only come from this dispatch.
    items = {{item::kServer, server + "-cmd"}};
    if (c.value) items.push_back({item::kCmdEnabled, *c.value});
    EXPECT_TRUE(dispatch(server_document(items), "server", &out));
    EXPECT_FALSE(agent_input("(Server Alert)").has_value());
    std::string line = "call serveralert.cmd [" + server + "-cmd] [9:5:3]";
    if (c.on) {
      EXPECT_TRUE(wait_until([&] { return has_event(line); }));
    } else {
      // That something did not happen can be checked only after giving it time; settle waits for a
      // later command file, so a call wrongly started here would have had its chance to be logged.
      settle();
      EXPECT_FALSE(has_event(line));
    }
  }
}

TEST_F(DispatchAlertTest, RunsTheAgentBeforeTheCommandFile) {
  add_agent("(Statistic Alert)");
  std::string out;
  dispatch(server_document(
               {{item::kServer, "both"}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
           "N is 5", &out);
  std::string command = "call statisticalert.cmd [both] [9:5:3] [N_is_5]\n";
  ASSERT_TRUE(wait_until([&] { return has_event(command.substr(0, command.size() - 1)); }));
  std::string log = events();
  // Searches from the end because earlier tests may have logged the same agent line. From the last
  // one on, the log must hold exactly that line and the command's, which proves both the order and
  // that nothing came between.
  std::size_t agent = log.rfind("agent (Statistic Alert)\n");
  ASSERT_NE(agent, std::string::npos);
  EXPECT_EQ(log.substr(agent), "agent (Statistic Alert)\n" + command);
}

TEST_F(DispatchAlertTest, WithoutServerItemDoesNothing) {
  add_agent("(Server Alert)");
  std::remove(agent_input_path("(Server Alert)").c_str());
  std::string out;
  // Both switches are on, so the missing "server" item is the one thing that can hold the
  // reactions back.
  EXPECT_FALSE(dispatch(server_document({{item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
                        "server", &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(agent_input("(Server Alert)"));
  std::string before = events();
  settle();
  // The marker's call is the only line added.
  std::string after = events();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
            std::count(before.begin(), before.end(), '\n') + 1);
}

// The test's new database holds no agent, and the alert still goes on to its command file. An
// agent that exists but fails is different: it ends the alert before the command file.
TEST_F(DispatchAlertTest, AMissingAgentIsSkippedSilently) {
  std::string out;
  EXPECT_TRUE(dispatch(
      server_document(
          {{item::kServer, "no-agent"}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
      "server", &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(wait_until([&] { return has_event("call serveralert.cmd [no-agent] [9:5:3]"); }));
}

// However the agent fails, standard output gets the one line it always got, and standard
// error one line that says why, naming the server, the agent and its file.
TEST_F(DispatchAlertTest, AFailingAgentEndsTheAlertWithOneLineAndSaysWhyOnStandardError) {
  // In `why`, @ stands for the agent's quoted name with its file in parentheses, and # for the
  // file's path alone. The signal and error texts come from strsignal and strerror, so they follow
  // the platform's wording. hangs.sh uses exec so that sleep replaces the shell and the kill
  // reaches it directly.
  struct {
    const char* file;
    const char* script;  // nullptr: no such file
    bool executable;
    std::string why;  // after the agent and its file
  } cases[] = {
      {"exits.sh", "#!/bin/sh\ncat > /dev/null\nexit 3\n", true,
       "agent program failed: @ exited with status 3"},
      {"killed.sh", "#!/bin/sh\nkill -KILL $$\n", true,
       std::string("agent program failed: @ was ended by signal 9 (") + strsignal(SIGKILL) + ")"},
      {"hangs.sh", "#!/bin/sh\nexec sleep 30\n", true,
       "agent program ran too long and was stopped: @ ran past agent_timeout_ms (" +
           std::to_string(kAgentTimeoutMs) + " ms) and was killed"},
      {"not-executable.sh", "#!/bin/sh\nexit 0\n", false,
       "agent program could not be started: @: # is not executable"},
      {"bad-interpreter.sh", "#!/no/such/shell\nexit 0\n", true,
       std::string("agent program could not be started: @: # has a bad interpreter line "
                   "\"#!/no/such/shell\": ") +
           strerror(ENOENT)},
      {"missing.sh", nullptr, false, "agent program could not be started: @: # not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const TempDir& work = DispatchEnvironment::work();
    if (c.script) work.write(c.file, c.script, c.executable);
    add_agent("(Server Alert)", c.file);
    std::string server = std::string("failing-") + c.file;
    std::string out, err;
    EXPECT_TRUE(dispatch(
        server_document(
            {{item::kServer, server}, {item::kAgentEnabled, "1"}, {item::kCmdEnabled, "1"}}),
        "server", &out, &err));
    EXPECT_EQ(out, "alert could not be completed\n");
    std::string why = c.why;
    why.replace(why.find('@'), 1, "\"(Server Alert)\" (" + work.file(c.file) + ")");
    // Replaces just the first #, which is the placeholder: the bad interpreter text has a second
    // one in "#!/no/such/shell" that must stay. The path put in for @ comes earlier in the text,
    // so it must not contain a # itself.
    if (why.find('#') != std::string::npos) why.replace(why.find('#'), 1, work.file(c.file));
    EXPECT_EQ(err, "alert could not be completed for " + server + ": " + why + "\n");
    settle();
    EXPECT_FALSE(has_event("call serveralert.cmd [" + server + "] [9:5:3]"));
  }
}

// Blanks split the server name but not the message, where each blank becomes one underscore: "  N
// is 5 " arrives as the single argument __N__is_5_, with two underscores in front, two in the
// middle and one at the end.
TEST_F(DispatchAlertTest, PassesTheCommandFileItsArguments) {
  struct {
    AlertClock clock;
    const char* server;
    const char* message;
    const char* line;
  } cases[] = {
      {&nine_five_three, "srv01", "server", "call serveralert.cmd [srv01] [9:5:3]"},
      {&midnight, "srv01", "server", "call serveralert.cmd [srv01] [0:0:0]"},
      // A name with spaces arrives as several arguments, as the interpreter would pass it.
      {&nine_five_three, "mail 1  east", "server",
       "call serveralert.cmd [mail] [1] [east] [9:5:3]"},
      {&midnight, "args", "  N  is 5 ", "call statisticalert.cmd [args] [0:0:0] [__N__is_5_]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    set_alert_clock(c.clock);
    std::string out;
    dispatch(server_document({{item::kServer, c.server}, {item::kCmdEnabled, "1"}}), c.message,
             &out);
    EXPECT_TRUE(wait_until([&] { return has_event(c.line); })) << events();
  }
}

// ${IFS} stands in for blanks, which would split the name into several arguments. If a shell
// interpreted any piece, its touch or redirection would leave one of the files p1 to p6 in the
// current directory, the work directory.
TEST_F(DispatchAlertTest, ShellSyntaxInTheServerNameIsPlainText) {
  const std::string server =
      "x;touch${IFS}p1&&touch${IFS}p2|touch${IFS}p3$(touch${IFS}p4)`touch${IFS}p5`'\"\\>p6";
  std::string out;
  dispatch(server_document({{item::kServer, server}, {item::kCmdEnabled, "1"}}), "server", &out);
  EXPECT_TRUE(wait_until([&] {
    return has_event("call serveralert.cmd [" + server + "] [9:5:3]");
  })) << events();
  for (const char* file : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    EXPECT_NE(access(DispatchEnvironment::work().file(file).c_str(), F_OK), 0) << file;
  }
}

// A command file that cannot be started is no failure of the alert: standard output stays
// silent, and standard error says why, naming the file it tried.
TEST_F(DispatchAlertTest, ACommandFileThatCannotStartIsReportedOnStandardError) {
  // The last case has no #! line: the system refuses to execute such a file, and a shell would
  // then run it as a script itself. The expected message shows that the dispatch does not do that.
  struct {
    const char* script;  // nullptr: no such file
    bool executable;
    std::string why;
  } cases[] = {
      {nullptr, false, "not found in the current directory or PATH"},
      {"#!/bin/sh\ntouch ran\n", false, "./statisticalert.cmd is not executable"},
      {"#!/no/such/shell\ntouch ran\n", true,
       std::string("./statisticalert.cmd has a bad interpreter line \"#!/no/such/shell\": ") +
           strerror(ENOENT)},
      {"touch ran\n", true,
       "./statisticalert.cmd is neither a program nor a script with a #! line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir here;
    if (c.script) here.write("statisticalert.cmd", c.script, c.executable);
    char* old_directory = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    std::string out, err;
    // The result is kept and checked after the way back, so the process has left `here` before the
    // directory is removed at the end of the case.
    bool result = dispatch(server_document({{item::kServer, "gone"}, {item::kCmdEnabled, "1"}}),
                           "N is 1", &out, &err);
    ASSERT_EQ(chdir(old_directory), 0);
    free(old_directory);
    EXPECT_TRUE(result);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "statisticalert.cmd: " + c.why + "\n");
    EXPECT_EQ(here.read("ran"), "");
  }
}

// The processes whose parent is this one, zombies included.
std::vector<std::string> child_states() {
  std::vector<std::string> states;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = readdir(proc.get())) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    // A process may end between the listing and this read; the text is then empty, no ')' is
    // found, and the entry is skipped.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The stat line reads "pid (name) state parent ...", and the name may itself hold blanks and
    // parentheses, so the last ')' is the one that ends it. From "12 (a) b) S 7" the part after ")
    // " is "S 7", which gives state S and parent 7.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid()) states.push_back(std::string(entry->d_name) + " " + state);
  }
  return states;
}

TEST_F(DispatchAlertTest, ALongRunOfAlertsLeavesNoZombie) {
  constexpr int kAlerts = 200;
  LNDocument document = server_document({{item::kServer, "many"}, {item::kCmdEnabled, "1"}});
  std::string out;
  for (int i = 0; i < kAlerts; ++i) dispatch(document, "server", &out);
  auto calls = [] {
    std::string log = events();
    std::size_t count = 0;
    // Counts the calls by the server's name in brackets; moving on by one character after a hit is
    // enough, since the name cannot overlap itself.
    for (std::size_t at = log.find("[many]"); at != std::string::npos;
         at = log.find("[many]", at + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return calls() == kAlerts; })) << calls();
  // A child that has ended stays in /proc as a zombie until its parent collects it, so the list
  // becomes empty only when the command files have ended and been collected. Waiting allows for
  // those that have logged their line but not yet exited.
  EXPECT_TRUE(wait_until([] { return child_states().empty(); }))
      << testing::PrintToString(child_states());
}

// What a dispatch reads of its server document, read once: the switches as the reactions
// read them, whatever kind of item an administrator left there.
TEST_F(DispatchAlertTest, TheAddresseeReadsTheSwitchesOfEveryKindOfItem) {
  auto values = [](ItemKind kind, std::vector<std::string> texts, std::vector<double> numbers) {
    ItemValues item;
    item.kind = kind;
    item.texts = std::move(texts);
    item.numbers = std::move(numbers);
    return item;
  };
  // Two cases are easy to get wrong: an item that is present without values counts as on, unlike
  // an absent one, and of several values the first decides, so "0 then 1" is off. A number counts
  // as its text, so 0 is off.
  struct Case {
    const char* name;
    std::optional<ItemValues> value;  // nullopt: no such item
    bool on;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"0", values(ItemKind::kText, {"0"}, {}), false},
      {"1", values(ItemKind::kText, {"1"}, {}), true},
      {"the empty text", values(ItemKind::kText, {""}, {}), true},
      {"00", values(ItemKind::kText, {"00"}, {}), true},
      {"no value", values(ItemKind::kText, {}, {}), true},
      {"0 then 1", values(ItemKind::kText, {"0", "1"}, {}), false},
      {"the number 0", values(ItemKind::kNumber, {}, {0}), false},
      {"the number 1", values(ItemKind::kNumber, {}, {1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LNDocument document = server_document({{item::kServer, "mail1"}});
    if (c.value) {
      // Both switches get the same item, so one table shows that they are read by the same rule.
      set_item_values(document, item::kAgentEnabled, *c.value);
      set_item_values(document, item::kCmdEnabled, *c.value);
    }
    AlertAddressee addressee = alert_addressee(document);
    EXPECT_EQ(addressee.agent_enabled, c.on);
    EXPECT_EQ(addressee.cmd_enabled, c.on);
    EXPECT_TRUE(addressee.has_server);
    EXPECT_EQ(addressee.server, LNString("mail1"));
  }
  LNDocument numbered = server_document({});
  // A numeric "server" item still names the server: the number 7 is read as the text "7", without
  // decimals.
  set_item_values(numbered, item::kServer, values(ItemKind::kNumber, {}, {7}));
  EXPECT_EQ(alert_addressee(numbered).server, LNString("7"));
  LNDocument nameless = server_document({});
  EXPECT_FALSE(alert_addressee(nameless).has_server);
}

}  // namespace
