// Several sentrel processes on one monitoring database kept in PostgreSQL: one acts, the
// others stand by; a take-over after the active is killed or paused. Real binaries under
// pseudo terminals, a throw-away cluster, a notes-sim farm on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/postgres_cluster.h"
#include "support/pty_process.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr int kLeaseMs = 5000;  // the shortest lease the settings take
constexpr int kRenewMs = 500;

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

std::string holder(pid_t pid) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return std::string(host) + ":" + std::to_string(pid);
}

// A data directory whose monitor.db is a database of the shared cluster, a farm where the
// servers given do not answer, each paging through the command file (run below).
class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cluster = testing_support::PostgresCluster::shared();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = "l_" + name.substr(0, 50);
    cluster.create_database(name);
    databases_ = "[databases]\nmonitor.db = " + cluster.conninfo(name) + "\n";
    dir_.write("notes.conf", databases_);
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
  }
  void TearDown() override { end_session(session_, kReserved); }

  // With `agent`, each page runs first the agent "(Server Alert)", which touches the file
  // "agent-ran" and waits while the file "slow" exists (its record pending all the while).
  void start_down_farm(const std::vector<std::string>& down, bool agent = false) {
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), R"({"servers": {}})");
    settings_ = "lease_ms = " + std::to_string(kLeaseMs) + "\nlease_renew_ms = " +
                std::to_string(kRenewMs) + "\n" + databases_ + "[connections]\n* = " +
                sim_->address() + "\n";
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    for (const std::string& server : down)
      testing_support::add_server_document(
          db, {{"server", server}, {"status", "1"}, {"cmd_enabled", "1"},
               {"agent_enabled", agent ? "1" : "0"}});
    if (agent) {
      dir_.write("agent.sh",
                 "#!/bin/sh\ntouch '" + dir_.file("agent-ran") + "'\nwhile [ -e '" +
                     dir_.file("slow") + "' ]; do sleep 0.1; done\n",
                 true);
      set_agent(db, "(Server Alert)", dir_.file("agent.sh"), {});
    }
  }

  // A monitor in a data directory of its own, `tag`, whose serveralert.cmd logs "TAG ID" to
  // the shared pages.log per run and waits while the file "slow" exists.
  std::unique_ptr<testing_support::PtyProcess> run(const std::string& tag) {
    std::filesystem::create_directories(dir_.file(tag));
    dir_.write(tag + "/notes.conf", settings_);
    dir_.write(tag + "/serveralert.cmd",
               "#!/bin/sh\nprintf '%s %s\\n' " + tag + " \"$SENTREL_PAGE_ID\" >> '" +
                   dir_.file("pages.log") + "'\nwhile [ -e '" + dir_.file("slow") +
                   "' ]; do sleep 0.1; done\n",
               true);
    return std::make_unique<testing_support::PtyProcess>(
        std::vector<std::string>{bin_path("sentrel"), "monitor.db", "1"},
        testing_support::PtyOptions::in(dir_.file(tag)));
  }

  // The pages run so far: "TAG ID" lines.
  std::vector<std::pair<std::string, std::string>> pages() {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream text(dir_.read("pages.log"));
    std::string tag, id;
    while (text >> tag >> id) lines.emplace_back(tag, id);
    return lines;
  }
  int pages_of(const std::string& tag) {
    int count = 0;
    for (const auto& page : pages()) count += page.first == tag;
    return count;
  }

  // The first monitor checking, the second standing by with its one line.
  std::pair<std::unique_ptr<testing_support::PtyProcess>,
            std::unique_ptr<testing_support::PtyProcess>>
  start_pair() {
    auto first = run("first");
    EXPECT_TRUE(first->shows("Checking servers at")) << first->output();
    auto second = run("second");
    EXPECT_TRUE(second->shows("standing by: monitor.db is watched by " + holder(first->pid()) +
                              " since "))
        << second->output();
    return {std::move(first), std::move(second)};
  }

  static void stop(testing_support::PtyProcess& monitor) {
    monitor.press('q');
    EXPECT_EQ(monitor.wait_exit(), 0) << monitor.output();
  }

  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::string databases_;
  std::string settings_;

 private:
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

TEST_F(LeaseTest, AMonitorAloneShowsNothingOfTheLease) {
  start_down_farm({"Mail1"});
  auto alone = run("alone");
  ASSERT_TRUE(alone->shows("Mail1 **not responding**")) << alone->output();
  stop(*alone);
  // Started again, it takes the lease it released, silently.
  auto again = run("alone");
  ASSERT_TRUE(again->shows("Mail1 **not responding**")) << again->output();
  stop(*again);
  for (const std::string& shown : {alone->output(), again->output()}) {
    EXPECT_EQ(shown.find("standing by"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("took over"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("lease"), std::string::npos) << shown;
  }
}

TEST_F(LeaseTest, TwoMonitorsPageAsOneAndAStandbyEndsByAKey) {
  start_down_farm({"Mail1", "Mail2", "Hub"});
  auto pair = start_pair();  // named, not bound: lambdas below capture them
  auto& first = pair.first;
  auto& second = pair.second;
  ASSERT_TRUE(wait_until([&] { return count_of(first->output(), "Checking servers at") >= 4; }));
  // The standby's one line, shown once, and nothing checked.
  EXPECT_EQ(count_of(second->output(), "standing by:"), 1) << second->output();
  EXPECT_EQ(second->output().find("Checking servers"), std::string::npos) << second->output();
  stop(*second);
  EXPECT_TRUE(second->output().ends_with("program stopped\n")) << second->output();
  stop(*first);
  const int cycles = count_of(first->output(), "Checking servers at");
  EXPECT_TRUE(wait_until([&] { return static_cast<int>(pages().size()) >= 3 * cycles; }));
  EXPECT_EQ(static_cast<int>(pages().size()), 3 * cycles) << dir_.read("pages.log");
  EXPECT_EQ(pages_of("second"), 0);
}

// Killed while a page's agent runs (its record pending), the active's lease runs out; the
// standby takes over within the lease and a cycle, says so, and runs that page once more
// with the same id, and every page once.
TEST_F(LeaseTest, AStandbyTakesOverAKilledActiveAndRunsItsPendingPageWithTheSameId) {
  start_down_farm({"Mail1"}, true);
  dir_.write("slow", "");
  auto pair = start_pair();  // named, not bound: lambdas below capture them
  auto& first = pair.first;
  auto& second = pair.second;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("agent-ran")); }))
      << first->output();
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  first->wait_exit();
  std::filesystem::remove(dir_.file("slow"));
  ASSERT_TRUE(second->shows("sentrel: took over monitor.db from " + holder(first->pid()) +
                                " (epoch 2); the farm went unwatched for ",
                            kLeaseMs + 20000))
      << second->output();
  ASSERT_TRUE(second->shows("Mail1 **not responding**")) << second->output();
  auto checking = std::chrono::steady_clock::now();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(checking - killed).count(),
            kLeaseMs + 1000 + 4000);
  ASSERT_TRUE(second->shows(
      "was not marked done by the monitor that decided it: running it again"))
      << second->output();
  const std::string& shown = second->output();
  std::size_t at = shown.find("page ");
  ASSERT_NE(at, std::string::npos);
  const std::string pending = shown.substr(at + 5, 32);
  EXPECT_EQ(shown.substr(at + 37, 36), " for Mail1 ((Server Alert) and serve") << shown;
  ASSERT_TRUE(wait_until([&] { return pages_of("second") >= 3; }));
  stop(*second);
  // The pending page ran once more with its id, by the second; every id once in all.
  std::map<std::string, int> runs;
  for (const auto& page : pages()) ++runs[page.second];
  EXPECT_EQ(runs[pending], 1) << dir_.read("pages.log");
  for (const auto& [id, count] : runs) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(pages_of("first"), 0);
}

// Paused past its lease, the active is taken over; resumed, it stores nothing, runs no page
// and stands by.
TEST_F(LeaseTest, AnActivePausedPastItsLeaseStandsByWhenResumed) {
  start_down_farm({"Mail1"});
  auto pair = start_pair();  // named, not bound: lambdas below capture them
  auto& first = pair.first;
  auto& second = pair.second;
  ASSERT_TRUE(wait_until([&] { return pages_of("first") >= 1; }));
  ASSERT_EQ(kill(first->pid(), SIGSTOP), 0);
  ASSERT_TRUE(second->shows("sentrel: took over monitor.db from " + holder(first->pid()),
                            kLeaseMs + 20000))
      << second->output();
  const int before = pages_of("first");
  ASSERT_EQ(kill(first->pid(), SIGCONT), 0);
  ASSERT_TRUE(first->shows("standing by: monitor.db is watched by " + holder(second->pid())))
      << first->output();
  EXPECT_TRUE(first->shows("sentrel: this monitor no longer acts on monitor.db (")) << first->output();
  ASSERT_TRUE(wait_until([&] { return pages_of("second") >= 3; }));
  EXPECT_EQ(pages_of("first"), before) << dir_.read("pages.log");
  stop(*first);
  stop(*second);
}

}  // namespace
