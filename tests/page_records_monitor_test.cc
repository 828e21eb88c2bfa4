// The real sentrel killed while a page runs, before it could mark it done: its next start runs
// the page again with the same id, for the agent and the command file alike, and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "notes/page_records.h"
#include "support/reaction_farm.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

// The page ids that the agent runs of `data` were given, in order.
std::vector<std::string> page_ids(const TempDir& data) {
  std::vector<std::string> ids;
  for (const testing_support::AgentRun& run : testing_support::agent_runs(data))
    ids.push_back(run.items.at("page_id").at("values").at(0).get<std::string>());
  return ids;
}

std::vector<PageRecord> pending(const TempDir& data) {
  std::vector<PageRecord> pages;
  testing_support::with_database(data.path(), "m.db",
                                 [&](LNDatabase& db) { pages = pending_pages(db); });
  return pages;
}

TEST(PageRecordsMonitorTest, AMonitorKilledWhileItsPageRunsRunsItAgainAtItsNextStartWithTheSameId) {
  TempDir data;
  // Once per problem: the second monitor finds the alert raised, and pages nothing new.
  data.write("notes.conf",
             "alert_repeat_cycles = 0\nagent_timeout_ms = 600000\n[connections]\n* = "
             "127.0.0.1:1\n");
  // The agent writes down what it was given; while "block" is there it waits for ever.
  data.write("agent.sh",
             std::string(testing_support::kLoggingAgentScript)
                 .append("if [ -e '")
                 .append(data.file("block"))
                 .append("' ]; then echo $$ > '")
                 .append(data.file("agent.pid"))
                 .append("'; while :; do sleep 0.05; done; fi\n"),
             true);
  data.write("serveralert.cmd",
             "#!/bin/sh\nprintf '%s %s\\n' \"$SENTREL_PAGE_ID\" \"$1\" >> '" + data.file("cmd.log") +
                 "'\n",
             true);
  data.write("block", "");
  testing_support::run_admin(data.path(), {"init", "m.db"});
  testing_support::run_admin(
      data.path(), {"add", "m.db", "server=mail1", "status=1", "agent_enabled=1", "cmd_enabled=1"});
  testing_support::run_admin(data.path(), {"agent", "m.db", "(Server Alert)", "--",
                                           data.file("agent.sh"), "(Server Alert)"});

  pid_t pid = testing_support::start_monitor(data, "m.db");
  ASSERT_GT(pid, 0);
  bool blocked = wait_until([&] { return !data.read("agent.pid").empty(); }, 20000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (blocked) kill(std::stoi(data.read("agent.pid")), SIGKILL);
  ASSERT_TRUE(blocked) << data.read("out.txt") << data.read("err.txt");
  std::vector<std::string> first = page_ids(data);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0];
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(data.read("cmd.log"), "");  // the agent first: the command file never started

  // The record is in the file, pending.
  std::vector<PageRecord> left = pending(data);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, id);
  EXPECT_EQ(left[0].server, "mail1");
  EXPECT_EQ(left[0].agent, "(Server Alert)");
  EXPECT_EQ(left[0].epoch, 0);

  std::remove(data.file("block").c_str());
  auto next = testing_support::run_monitor_cycle(data, "m.db");

  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(page_ids(data), (std::vector<std::string>{id, id}));
  ASSERT_TRUE(wait_until([&] { return !data.read("cmd.log").empty(); })) << next.err;
  EXPECT_EQ(data.read("cmd.log"), id + " mail1\n");
  // One line says which page ran again, and when it was decided.
  std::string said = "page " + id + " for mail1 ((Server Alert) and serveralert.cmd), decided at ";
  std::size_t at = next.err.find(said);
  ASSERT_NE(at, std::string::npos) << next.err;
  EXPECT_EQ(next.err.find(id, at + said.size()), std::string::npos) << next.err;
  EXPECT_NE(next.err.find("was not marked done by the monitor that decided it: running it again"),
            std::string::npos)
      << next.err;
  // The cycle's lines are those of a problem whose alert was raised already.
  EXPECT_NE(next.out.find("mail1 **not responding**\n    alert held back: raised already\n"
                          "program stopped\n"),
            std::string::npos)
      << next.out;
  EXPECT_TRUE(pending(data).empty());
}

// With the default policy every failing check pages: each page its own id, each marked done
// once it ended, none left pending by a monitor that stopped in the ordinary way.
TEST(PageRecordsMonitorTest, EveryPageOfARunHasItsOwnIdAndIsMarkedDone) {
  TempDir data;
  data.write("notes.conf", "[connections]\n* = 127.0.0.1:1\n");
  data.write("agent.sh", testing_support::kLoggingAgentScript, true);
  testing_support::run_admin(data.path(), {"init", "m.db"});
  for (const char* server : {"server=mail1", "server=mail2", "server=hub"})
    testing_support::run_admin(data.path(), {"add", "m.db", server, "status=1", "agent_enabled=1"});
  testing_support::run_admin(data.path(), {"agent", "m.db", "(Server Alert)", "--",
                                           data.file("agent.sh"), "(Server Alert)"});
  auto run = testing_support::run_monitor_cycle(data, "m.db");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> ids = page_ids(data);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  PageRecordCounts counts;
  testing_support::with_database(data.path(), "m.db",
                                 [&](LNDatabase& db) { counts = page_record_counts(db); });
  EXPECT_EQ(counts.pending, 0);
  EXPECT_EQ(counts.done, 3);
}

// Records an earlier monitor left that cannot run as they were decided (the agent removed
// since, a line of no words) end as failed alerts, said, and are marked done all the same.
TEST(PageRecordsMonitorTest, PendingRecordsThatCannotRunAreSaidAndMarkedDone) {
  TempDir data;
  data.write("notes.conf", "[connections]\n* = 127.0.0.1:1\n");
  testing_support::run_admin(data.path(), {"init", "m.db"});
  testing_support::with_database(data.path(), "m.db", [&](LNDatabase& db) {
    LNDocument doc;
    open_document_by_id(db, testing_support::add_server_document(db, {{"server", "old1"}}), doc);
    PageRecord removed_agent{"0123456789abcdef0123456789abcdef", 1767150000000, 0, "old1", false,
                             "(Server Alert)", "", "server"};
    PageRecord no_words{"fedcba9876543210fedcba9876543210", 1767150000001, 0, "old1", false, "",
                        "   ", "server"};
    store_document_with_pages(doc, {removed_agent, no_words}, {});
  });
  auto run = run_command({bin_path("sentrel"), "m.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("page 0123456789abcdef0123456789abcdef for old1 ((Server Alert)), "
                         "decided at 2025-12-31T03:00:00.000Z, was not marked done"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("alert could not be completed for old1: the agent (Server Alert) is no "
                         "longer in the database"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("page fedcba9876543210fedcba9876543210 for old1 (nothing to run), decided at "),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(pending(data).empty());
}

}  // namespace
