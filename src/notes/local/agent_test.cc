#include <cstring>
#include <nlohmann/json.hpp>

#include "notes/local/test_fixture.h"
#include "schema/server_document.h"

namespace {

class AgentTest : public NotesTest {
 protected:
  // Far past what a short script needs on a loaded machine; a script that outlives it is killed.
  AgentTest() { settings_ = "agent_timeout_ms = 1000\n"; }

  // Stores the agent NAME as a shell script of `body` and runs it on `doc`.
  unsigned long run(const std::string& body, LNDocument& doc) {
    dir_.write("agent.sh", "#!/bin/sh\n" + body + "\n", true);
    set_agent(db_, "(Server Alert)", dir_.file("agent.sh"), {"first arg", "$HOME;x"});
    LNAgent agent;
    get_agent(db_, "(Server Alert)", agent);
    open_agent(agent, kNoOptions);
    unsigned long code =
        thrown_code([&] { run_agent(agent, doc, kRunAgentA, kRunAgentB, kRunAgentC); });
    close_agent(agent);
    return code;
  }

  LNDocument alert_document() {
    LNDocument doc;
    create_document(db_, doc);
    LNText server;
    append_text(server, "mail1");
    add_item(doc, "server", server, kItemFlags, kItemAddIfNone, kReserved);
    LNText message;
    append_text(message, "Users is  97 ");
    add_item(doc, "stat_alert", message, kItemFlags, kItemAddIfNone, kReserved);
    return doc;
  }
};

TEST_F(AgentTest, TheAgentGetsItsArgumentsTheDataDirectoryAndTheDocumentAsJson) {
  LNDocument doc = alert_document();
  // The agent runs in the monitor's current directory: it writes by absolute paths.
  std::string at = dir_.path() + "/";
  ASSERT_EQ(
      run("for a in \"$@\"; do echo \"$a\"; done > " + at + "args.txt; echo \"$NOTES_DATA\" > " +
              at + "env.txt; cat > " + at + "input.json",
          doc),
      0u);
  EXPECT_EQ(dir_.read("args.txt"), "first arg\n$HOME;x\n");  // no shell saw them
  EXPECT_EQ(dir_.read("env.txt"), dir_.path() + "\n");
  auto input = nlohmann::json::parse(dir_.read("input.json"));
  // A file by its absolute path; a PostgreSQL database by its name in notes.conf.
  nlohmann::json expected = {{"database", on_postgres() ? "monitor.db" : dir_.file("monitor.db")},
                             {"agent", "(Server Alert)"},
                             {"items",
                              {{"server", {{"kind", "text"}, {"values", {"mail1"}}}},
                               {"stat_alert", {{"kind", "text"}, {"values", {"Users is  97 "}}}}}}};
  EXPECT_EQ(input, expected);
  EXPECT_EQ(note_id(doc), 0);  // the run stored nothing
}

TEST_F(AgentTest, FailuresOfTheAgentAreTheirOwnNotesErrors) {
  // Each failure's message says how the program ended, for the alert's line on standard
  // error.
  const std::string who = "\"(Server Alert)\" (" + dir_.file("agent.sh") + ") ";
  struct Case {
    const char* body;
    unsigned long code;
    std::string message;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", notes_error::kAgentFailed,
       "agent program failed: " + who + "exited with status 3"},
      {"kill -9 $$", notes_error::kAgentFailed,
       "agent program failed: " + who + "was ended by signal 9 (" + strsignal(9) + ")"},
      {"sleep 60", notes_error::kAgentTimeout,
       "agent program ran too long and was stopped: " + who +
           "ran past agent_timeout_ms (1000 ms) and was killed"},
  };
  for (const auto& c : cases) {
    LNDocument doc = alert_document();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.body, doc), c.code) << c.body;
    // Ten times the time-out, and far short of the sleeper's own end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.body;
    if (c.code != 0) {
      EXPECT_EQ(message(c.code), c.message);
    }
  }

  set_agent(db_, "(Statistic Alert)", dir_.file("no-such-program"), {});
  LNAgent missing;
  get_agent(db_, "(Statistic Alert)", missing);
  open_agent(missing, kNoOptions);
  LNDocument doc = alert_document();
  EXPECT_EQ(thrown_code([&] { run_agent(missing, doc, kRunAgentA, kRunAgentB, kRunAgentC); }),
            notes_error::kAgentStartFailed);
  EXPECT_EQ(message(notes_error::kAgentStartFailed),
            "agent program could not be started: \"(Statistic Alert)\" (" +
                dir_.file("no-such-program") + "): " + dir_.file("no-such-program") + " not found");

  LNAgent closed;
  get_agent(db_, "(Statistic Alert)", closed);
  EXPECT_EQ(thrown_code([&] { run_agent(closed, doc, kRunAgentA, kRunAgentB, kRunAgentC); }),
            notes_error::kAgentNotOpen);
  EXPECT_FALSE(agent_exists(db_, "(No Such Agent)"));
  EXPECT_EQ(thrown_code([&] { get_agent(db_, "(No Such Agent)", closed); }),
            notes_error::kAgentNotFound);
  remove_agent(db_, "(Statistic Alert)");
  EXPECT_FALSE(agent_exists(db_, "(Statistic Alert)"));
}

}  // namespace
