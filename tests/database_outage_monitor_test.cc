// A monitor whose database in PostgreSQL goes out of reach in the middle of a cycle: the
// server restarted, or the path to it cut. Within the lease the cycle goes on and checks every
// server, and what it could not store goes in once the database is back; past the lease the
// monitor stands down and starts again when the database answers. The real binary under a
// pseudo terminal, a throw-away cluster reached through a relay, a notes-sim farm on loopback.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "support/postgres_cluster.h"
#include "support/pty_process.h"
#include "support/server_documents.h"
#include "support/tcp_relay.h"
#include "support/testing.h"

namespace {

using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::PostgresCluster;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr int kLeaseMs = 5000;  // the shortest lease the settings take
constexpr int kRenewMs = 500;
constexpr int kServers = 6;
constexpr const char* kOutageLine = "monitor.db: a server document could not be read (";

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// One digit each, so that the view's order (by name) is the order of the numbers.
std::string server_name(int i) { return "db-" + std::to_string(i); }
std::string down_line(int i) { return server_name(i) + " **not responding**"; }

// A farm of kServers servers that do not answer, each paging through the command file, which
// logs "SERVER ID" to pages.log. The page of db-2 runs the agent first, which touches
// "agent-ran" and waits while the file "hold" exists: the cycle waits there, in its middle,
// for as long as the test holds it. The monitor reaches its database through `relay_`.
class OutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cluster = PostgresCluster::shared();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = "o_" + name.substr(0, 50);
    cluster.create_database(name);
    relay_ = std::make_unique<testing_support::TcpRelay>(cluster.socket_directory() + "/.s.PGSQL." +
                                                         std::to_string(cluster.port()));
    dir_.write("notes.conf", "[databases]\nmonitor.db = " + cluster.conninfo(name) + "\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), R"({"servers": {}})");
    std::filesystem::create_directories(dir_.file("run"));
    settings_ = "lease_ms = " + std::to_string(kLeaseMs) + "\nlease_renew_ms = " +
                std::to_string(kRenewMs) + "\n[databases]\nmonitor.db = host=127.0.0.1 port=" +
                std::to_string(relay_->port()) + " user=sentrel dbname=" + name +
                "\n[connections]\n* = " + sim_->address() + "\n";
    dir_.write("run/serveralert.cmd",
               "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$SENTREL_PAGE_ID\" >> '" +
                   dir_.file("pages.log") + "'\n",
               true);
    dir_.write("agent.sh",
               "#!/bin/sh\ntouch '" + dir_.file("agent-ran") + "'\nwhile [ -e '" +
                   dir_.file("hold") + "' ]; do sleep 0.05; done\n",
               true);
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    for (int i = 1; i <= kServers; ++i)
      testing_support::add_server_document(db, {{"server", server_name(i)},
                                                {"status", "1"},
                                                {"cmd_enabled", "1"},
                                                {"agent_enabled", i == 2 ? "1" : "0"}});
    set_agent(db, "(Server Alert)", dir_.file("agent.sh"), {});
    close_database(db);
  }
  void TearDown() override {
    if (!PostgresCluster::shared().running()) PostgresCluster::shared().start();
    end_session(session_, kReserved);
  }

  // The monitor, checking `parallel` servers at once, its first cycle held at db-2's page.
  std::unique_ptr<testing_support::PtyProcess> start_held(int parallel) {
    dir_.write("run/notes.conf", "parallel_checks = " + std::to_string(parallel) + "\n" + settings_);
    dir_.write("hold", "");
    auto monitor = std::make_unique<testing_support::PtyProcess>(
        std::vector<std::string>{bin_path("sentrel"), "monitor.db", "1"},
        testing_support::PtyOptions::in(dir_.file("run")));
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("agent-ran")); }))
        << monitor->output();
    return monitor;
  }

  // The pages run so far, by server, and how many times each id ran.
  std::map<std::string, int> pages_by_server(std::map<std::string, int>* runs) {
    std::map<std::string, int> pages;
    std::istringstream text(dir_.read("pages.log"));
    std::string server, id;
    while (text >> server >> id) {
      ++pages[server];
      ++(*runs)[id];
    }
    return pages;
  }

  // The results the database's history holds for server i (note i).
  std::size_t results_of(int i) {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database_read_only(db);
    HistoryReader reader(database_path(db));
    std::size_t results =
        reader.results(i, LNDatetime(0), LNDatetime(current_time().epoch_ms() + 60000)).size();
    close_database(db);
    return results;
  }

  // What the monitor printed in its first cycle.
  static std::string first_cycle(const std::string& output) {
    std::size_t start = output.find("Checking servers at");
    std::size_t next = output.find("Checking servers at", start + 1);
    return output.substr(start, next == std::string::npos ? std::string::npos : next - start);
  }

  void check_every_server_within_the_lease(int parallel_checks, const std::function<void()>& begin,
                                           const std::function<void()>& end);

  static void stop(testing_support::PtyProcess& monitor) {
    monitor.press('q');
    EXPECT_EQ(monitor.wait_exit(), 0) << monitor.output();
  }

  TempDir dir_;
  std::unique_ptr<testing_support::TcpRelay> relay_;
  std::unique_ptr<NotesSim> sim_;
  std::string settings_;  // of the monitor's notes.conf, but parallel_checks

 private:
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

// Within the lease: the servers after the outage are checked in the same cycle, which says so
// once; every check's results reach the database once it is back, and every check pages once.
// `begin` and `end` make the outage, from the middle of the first cycle.
void OutageTest::check_every_server_within_the_lease(int parallel_checks,
                                                     const std::function<void()>& begin,
                                                     const std::function<void()>& end) {
  auto monitor = start_held(parallel_checks);
  begin();
  std::filesystem::remove(dir_.file("hold"));
  // The read after db-2 meets the outage, says so, and waits for the database.
  EXPECT_TRUE(monitor->shows(kOutageLine)) << monitor->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  end();
  ASSERT_TRUE(monitor->shows(down_line(kServers))) << monitor->output();
  ASSERT_TRUE(wait_until([&] { return count_of(monitor->output(), "Checking servers at") >= 4; }))
      << monitor->output();
  stop(*monitor);
  const std::string shown = monitor->output();
  EXPECT_EQ(shown.find("no longer acts"), std::string::npos) << shown;
  EXPECT_EQ(count_of(shown, kOutageLine), 1) << shown;
  const std::string first = first_cycle(shown);
  for (int i = 1; i <= kServers; ++i) EXPECT_EQ(count_of(first, down_line(i)), 1) << first;
  std::map<std::string, int> runs;
  for (int i = 1; i <= kServers; ++i) {
    const int checks = count_of(shown, down_line(i));
    // The command files run detached: the last ones may still be on their way.
    wait_until([&] {
      std::map<std::string, int> ids;
      return pages_by_server(&ids)[server_name(i)] >= checks;
    });
    runs.clear();
    EXPECT_EQ(pages_by_server(&runs)[server_name(i)], checks)
        << server_name(i) << "\n" << dir_.read("pages.log");
    EXPECT_EQ(results_of(i), static_cast<std::size_t>(checks)) << server_name(i);
  }
  for (const auto& [id, count] : runs) EXPECT_EQ(count, 1) << id;
}

TEST_F(OutageTest, ARestartOfPostgresqlMidCycleLeavesNoServerUnchecked) {
  auto& cluster = PostgresCluster::shared();
  check_every_server_within_the_lease(
      1, [&] { cluster.stop(PostgresCluster::StopMode::kFast); }, [&] { cluster.start(); });
}

// The path reset and refused for a while, as a firewall would: the relay's connections cut,
// and its target gone meanwhile (the server's socket moved aside), so that each connection
// the monitor makes again is closed at once.
TEST_F(OutageTest, APathCutMidCycleLeavesNoServerUnchecked) {
  auto& cluster = PostgresCluster::shared();
  const std::string socket =
      cluster.socket_directory() + "/.s.PGSQL." + std::to_string(cluster.port());
  check_every_server_within_the_lease(
      2,
      [&] {
        std::filesystem::rename(socket, socket + ".aside");
        relay_->cut();
      },
      [&] { std::filesystem::rename(socket + ".aside", socket); });
}

// Past the lease: the monitor stands down, takes its lease again once the database answers,
// and checks on; the page that ended while the database was out of reach is marked done then,
// not run again.
TEST_F(OutageTest, PastTheLeaseTheMonitorStandsDownAndRunsNoPageTwice) {
  auto& cluster = PostgresCluster::shared();
  auto monitor = start_held(2);
  cluster.stop(PostgresCluster::StopMode::kFast);
  std::filesystem::remove(dir_.file("hold"));
  const std::string stood_down = "sentrel: this monitor no longer acts on monitor.db (";
  ASSERT_TRUE(monitor->shows(stood_down, kLeaseMs + 20000)) << monitor->output();
  cluster.start();
  auto after = [&] {
    const std::string& shown = monitor->output();
    return shown.substr(shown.find(stood_down));
  };
  ASSERT_TRUE(wait_until([&] { return count_of(after(), "Checking servers at") >= 3; }, 30000))
      << monitor->output();
  stop(*monitor);
  for (int i = 1; i <= kServers; ++i) EXPECT_GE(count_of(after(), down_line(i)), 2) << after();
  EXPECT_EQ(after().find("running it again"), std::string::npos) << after();
  std::map<std::string, int> runs;
  wait_until([&] {
    std::map<std::string, int> ids;
    return pages_by_server(&ids)[server_name(kServers)] >= 2;
  });
  pages_by_server(&runs);
  ASSERT_FALSE(runs.empty());
  for (const auto& [id, count] : runs) EXPECT_EQ(count, 1) << id << "\n" << dir_.read("pages.log");
}

}  // namespace
