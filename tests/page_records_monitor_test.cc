// The real sentrel killed while a page runs, before it could mark it done: its next start runs
// the page again with the same id, for the agent and the command file alike, and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "notes/page_records.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::wait_until;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
  // The agent keeps the id it was given; while "block" is there it waits for ever.
  data.write("agent.sh",
             "#!/bin/sh\nsed -n 's/.*\"page_id\":{\"kind\":\"text\",\"values\":\\[\"\\([0-9a-f]*\\)\"\\].*/"
             "\\1/p' >> '" +
                 data.file("agent.log") + "'\nif [ -e '" + data.file("block") + "' ]; then echo $$ > '" +
                 data.file("agent.pid") + "'; while :; do sleep 0.05; done; fi\n",
             true);
  data.write("serveralert.cmd",
             "#!/bin/sh\nprintf '%s %s\\n' \"$SENTREL_PAGE_ID\" \"$1\" >> '" + data.file("cmd.log") +
                 "'\n",
             true);
  data.write("block", "");
  testing_support::run_admin(data.path(), {"init", "m.db"});
  testing_support::run_admin(
      data.path(), {"add", "m.db", "server=mail1", "status=1", "agent_enabled=1", "cmd_enabled=1"});
  testing_support::run_admin(data.path(),
                             {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});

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
  bool blocked = wait_until([&] { return !data.read("agent.pid").empty(); }, 20000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(input[1]);
  if (blocked) kill(std::stoi(data.read("agent.pid")), SIGKILL);
  ASSERT_TRUE(blocked) << data.read("out.txt");
  std::vector<std::string> first = lines_of(data.read("agent.log"));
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
  char* old_directory = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(data.path().c_str()), 0);
  auto next = run_command({program, "m.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  ASSERT_EQ(chdir(old_directory), 0);
  free(old_directory);

  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(lines_of(data.read("agent.log")), (std::vector<std::string>{id, id}));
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
  data.write("agent.sh",
             "#!/bin/sh\nsed -n 's/.*\"page_id\":{\"kind\":\"text\",\"values\":\\[\"\\([0-9a-f]*\\)\"\\].*/"
             "\\1/p' >> '" +
                 data.file("agent.log") + "'\n",
             true);
  testing_support::run_admin(data.path(), {"init", "m.db"});
  for (const char* server : {"server=mail1", "server=mail2", "server=hub"})
    testing_support::run_admin(data.path(), {"add", "m.db", server, "status=1", "agent_enabled=1"});
  testing_support::run_admin(data.path(),
                             {"agent", "m.db", "(Server Alert)", "--", data.file("agent.sh")});
  auto run = run_command({bin_path("sentrel"), "m.db", "1"}, "q", {{"NOTES_DATA", data.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> ids = lines_of(data.read("agent.log"));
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
