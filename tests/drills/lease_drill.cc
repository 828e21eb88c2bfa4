// Monitors sharing a monitoring database kept in PostgreSQL, the active one killed (SIGKILL)
// at random moments of its cycles while an administrator edits the server documents, or
// paused (SIGSTOP) past its lease and resumed: a standby takes over within the lease and a
// cycle, no page decided is lost, none runs twice but in the window between its run and its
// mark (then with the same id, by the next active), no edit the tool acknowledged is lost,
// and a resumed monitor pages nothing more and stands by.
//
// Rounds: DRILL_KILL_ROUNDS and DRILL_STOP_ROUNDS when set, else DRILL_SCALE times 20 and 6.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/postgres_cluster.h"
#include "support/server_documents.h"
#include "support/tcp_relay.h"

namespace {

using drills::Child;
using drills::elapsed_ms;
using testing_support::NotesSim;
using testing_support::PostgresCluster;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr int kLeaseMs = 5000;
constexpr int kRenewMs = 500;
const std::vector<std::string> kDown = {"hub", "mail1", "mail2"};

// A database of its own in a fresh cluster; a farm whose servers do not answer, each paging
// every cycle; each monitor in a directory of its own whose serveralert.cmd logs "TAG ID".
class LeaseDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_.create_database("drill");
    databases_ = "[databases]\nmonitor.db = " + cluster_.conninfo("drill") + "\n";
    dir_.write("notes.conf", databases_);
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), R"({"servers": {}})");
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    for (const std::string& server : kDown)
      ids_.push_back(testing_support::add_server_document(
          db, {{"server", server}, {"status", "1"}, {"cmd_enabled", "1"}}));
    close_database(db);
  }
  void TearDown() override { end_session(session_, kReserved); }

  // A monitor in the directory `tag`; with `databases`, its own [databases] section.
  std::unique_ptr<Child> start(const std::string& tag, const std::string& databases = "") {
    if (!prepared_.count(tag)) prepare(tag, databases);
    return std::make_unique<Child>(dir_.file(tag), drills::sentrel_argv("monitor.db", 1));
  }
  // The directory of the monitor `tag`, made before it starts. While another thread starts
  // programs, every directory is made first: a program started while a command file is open
  // for writing would hold it open, and the file could not be run ("Text file busy").
  void prepare(const std::string& tag, const std::string& databases = "") {
    prepared_.insert(tag);
    std::filesystem::create_directories(dir_.file(tag));
    dir_.write(tag + "/notes.conf", "lease_ms = " + std::to_string(kLeaseMs) +
                                        "\nlease_renew_ms = " + std::to_string(kRenewMs) + "\n" +
                                        (databases.empty() ? databases_ : databases) +
                                        "[connections]\n* = " + sim_->address() + "\n");
    dir_.write(tag + "/serveralert.cmd",
               "#!/bin/sh\nprintf '%s %s\\n' " + tag + " \"$SENTREL_PAGE_ID\" >> '" +
                   dir_.file("pages.log") + "'\n",
               true);
  }

  std::vector<std::pair<std::string, std::string>> pages() {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream text(dir_.read("pages.log"));
    std::string tag, id;
    while (text >> tag >> id) lines.emplace_back(tag, id);
    return lines;
  }

  // Every page record of the database against the pages run: those never run (lost), and
  // the ids run more than once.
  void count_pages(int* decided, int* lost, int* twice) {
    std::map<std::string, int> runs;
    for (const auto& page : pages()) ++runs[page.second];
    std::istringstream ids(cluster_.query("SELECT page_id FROM pages", "drill"));
    std::string id;
    *decided = *lost = 0;
    while (ids >> id) {
      ++*decided;
      if (runs[id] == 0) ++*lost;
    }
    *twice = static_cast<int>(
        std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.second > 1; }));
  }

  PostgresCluster cluster_;
  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::string databases_;
  std::vector<std::int64_t> ids_;  // the documents of kDown, in its order
  std::set<std::string> prepared_;

 private:
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

std::string figures(std::vector<long long> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  return "min " + std::to_string(values.front()) + " median " +
         std::to_string(values[values.size() / 2]) + " max " + std::to_string(values.back()) +
         " ms";
}

// An administrator setting items of the server documents to fresh values with sentrel-admin,
// one edit after another until stopped, each on a document and an item picked at random:
// what it acknowledged (exit status 0) last of each item, and what it tried after that
// without an acknowledgement (such an edit may have gone in all the same).
class AdminEditor {
 public:
  AdminEditor(std::string data, std::vector<std::string> servers, unsigned seed)
      : data_(std::move(data)), servers_(std::move(servers)), random_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~AdminEditor() { stop(); }

  void stop() {
    editing_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int acknowledged() const { return acknowledged_; }
  int refused() const { return refused_; }

  // The items of `server` whose value in `found` (item name to text, "<absent>" when there
  // is none) is neither the last acknowledged nor one tried after it.
  int lost(const std::string& server, const std::map<std::string, std::string>& found) const {
    int lost = 0;
    for (const auto& [key, edits] : items_) {
      if (key.first != server || edits.acknowledged.empty()) continue;
      auto at = found.find(key.second);
      const std::string value = at == found.end() ? "<absent>" : at->second;
      bool fine = value == edits.acknowledged;
      for (const std::string& tried : edits.tried_after) fine = fine || value == tried;
      if (!fine && ++lost <= 5)
        ADD_FAILURE() << server << " " << key.second << " is " << value << ", acknowledged "
                      << edits.acknowledged;
    }
    return lost;
  }
  std::vector<std::string> item_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < kItems; ++i) names.push_back("edit_" + std::to_string(i));
    return names;
  }

 private:
  static constexpr int kItems = 4;
  struct Edits {
    std::string acknowledged;              // empty: none yet
    std::vector<std::string> tried_after;  // not acknowledged, since that one
  };

  void run() {
    for (int n = 0; editing_; ++n) {
      const std::string& server = servers_[random_() % servers_.size()];
      const std::string item = "edit_" + std::to_string(random_() % kItems);
      const std::string value = "v" + std::to_string(n);
      auto result = testing_support::run_command(
          {testing_support::bin_path("sentrel-admin"), "set", "monitor.db", server,
           item + "=" + value},
          "", {{"NOTES_DATA", data_}}, 60000);
      Edits& edits = items_[{server, item}];
      if (result.status == 0) {
        edits.acknowledged = value;
        edits.tried_after.clear();
        ++acknowledged_;
      } else {
        edits.tried_after.push_back(value);
        if (++refused_ <= 3) std::cerr << "edit refused: " << result.err << std::endl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string data_;
  std::vector<std::string> servers_;
  std::mt19937 random_;
  std::map<std::pair<std::string, std::string>, Edits> items_;
  int acknowledged_ = 0;
  int refused_ = 0;
  std::atomic<bool> editing_{true};
  std::thread thread_;
};

TEST_F(LeaseDrill, TheActiveKilledAtRandomMomentsIsTakenOverWithNoPageLost) {
  unsigned seed = drills::drill_seed();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(0, 1500);
  const int rounds = drills::rounds("DRILL_KILL_ROUNDS", 20);
  for (int round = 0; round <= rounds; ++round) prepare("m" + std::to_string(round));
  std::unique_ptr<Child> active = start("m0");
  ASSERT_TRUE(active->shows("Checking servers at")) << active->out();
  AdminEditor editor(dir_.path(), kDown, seed + 1);
  std::vector<long long> take_overs;
  // What each monitor said on standard error, by its tag: a take-over names the pages it
  // runs again.
  std::map<std::string, std::string> said;
  for (int round = 1; round <= rounds; ++round) {
    const std::string tag = "m" + std::to_string(round);
    std::unique_ptr<Child> standby = start(tag);
    ASSERT_TRUE(standby->shows("standing by: monitor.db is watched by ")) << standby->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    active->send_signal(SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    active->wait_exit();
    said["m" + std::to_string(round - 1)] = active->err_tail(1 << 20);
    ASSERT_TRUE(standby->shows("Checking servers at", kLeaseMs + 30000))
        << "round " << round << " seed " << seed << "\n" << standby->err_tail();
    take_overs.push_back(elapsed_ms(killed));
    active = std::move(standby);
  }
  // The last one's pages of its first cycles end, then it stops in order.
  ASSERT_TRUE(active->shows("hub **not responding**"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  active->press();
  EXPECT_EQ(active->wait_exit(), 0);
  said["m" + std::to_string(rounds)] = active->err_tail(1 << 20);
  editor.stop();

  int decided = 0, lost = 0, twice = 0;
  count_pages(&decided, &lost, &twice);
  // An id run twice inside the window: run by a monitor that was killed, then once more by
  // the one that took over from it, which said so. Any other second run is outside it.
  std::map<std::string, std::vector<std::string>> runners;
  for (const auto& page : pages()) runners[page.second].push_back(page.first);
  int inside = 0, outside = 0;
  for (const auto& [id, by] : runners) {
    if (by.size() < 2) continue;
    const bool next = by.size() == 2 && by[0] != "m" + std::to_string(rounds) &&
                      by[1] == "m" + std::to_string(std::stoi(by[0].substr(1)) + 1) &&
                      said[by[1]].find("page " + id) != std::string::npos;
    ++(next ? inside : outside);
    if (!next && outside <= 5) ADD_FAILURE() << "page " << id << " ran " << by.size() << " times";
  }
  int edits_lost = 0;
  {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    for (std::size_t i = 0; i < kDown.size(); ++i) {
      LNDocument doc;
      open_document_by_id(db, ids_[i], doc);
      std::map<std::string, std::string> found;
      for (const std::string& name : editor.item_names()) {
        if (!item_exists(doc, name)) continue;
        ItemValues values = item_values(doc, name);
        found[name] = values.texts.empty() ? "<empty>" : values.texts[0];
      }
      edits_lost += editor.lost(kDown[i], found);
    }
    close_database(db);
  }
  std::cout << "SIGKILL drill: " << rounds << " rounds (seed " << seed << "), take-over "
            << figures(take_overs) << " (lease " << kLeaseMs << " ms, cycle 1 s), pages "
            << decided << " decided, " << lost << " lost, ids run twice " << inside
            << " inside the window between run and mark, " << outside << " outside it; "
            << editor.acknowledged() << " admin edits acknowledged (" << editor.refused()
            << " refused), " << edits_lost << " lost" << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(outside, 0);
  EXPECT_LE(inside, rounds);  // at most the page in that window at each kill
  EXPECT_EQ(edits_lost, 0);
  EXPECT_GT(editor.acknowledged(), rounds);
  for (long long ms : take_overs) EXPECT_LT(ms, kLeaseMs + 1000 + 4000);
}

TEST_F(LeaseDrill, TheActivePausedPastItsLeasePagesNothingWhenResumed) {
  std::unique_ptr<Child> active = start("m0");
  ASSERT_TRUE(active->shows("Checking servers at")) << active->out();
  const int rounds = drills::rounds("DRILL_STOP_ROUNDS", 6);
  int resumed_pages = 0, stood_by = 0;
  std::vector<long long> take_overs;
  for (int round = 1; round <= rounds; ++round) {
    const std::string tag = "m" + std::to_string(round);
    std::unique_ptr<Child> standby = start(tag);
    ASSERT_TRUE(standby->shows("standing by: monitor.db is watched by ")) << standby->out();
    active->send_signal(SIGSTOP);
    auto paused = std::chrono::steady_clock::now();
    ASSERT_TRUE(standby->shows("Checking servers at", kLeaseMs + 30000)) << standby->err_tail();
    take_overs.push_back(elapsed_ms(paused));
    const std::string old_tag = "m" + std::to_string(round - 1);
    auto pages_of = [&](const std::string& of) {
      int count = 0;
      for (const auto& page : pages()) count += page.first == of;
      return count;
    };
    const int before = pages_of(old_tag);
    const int lines = active->count("standing by: monitor.db is watched by ");
    active->send_signal(SIGCONT);
    bool said = testing_support::wait_until(
        [&] { return active->count("standing by: monitor.db is watched by ") > lines; });
    stood_by += said;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    resumed_pages += pages_of(old_tag) - before;
    active->press();
    EXPECT_EQ(active->wait_exit(), 0);
    active = std::move(standby);
  }
  active->press();
  EXPECT_EQ(active->wait_exit(), 0);
  int decided = 0, lost = 0, twice = 0;
  count_pages(&decided, &lost, &twice);
  std::cout << "SIGSTOP drill: " << rounds << " rounds, take-over " << figures(take_overs)
            << " after the pause, " << stood_by << " resumed monitors stood by, "
            << resumed_pages << " pages run by a resumed monitor, pages " << decided
            << " decided, " << lost << " lost" << std::endl;
  EXPECT_EQ(stood_by, rounds);
  EXPECT_EQ(resumed_pages, 0);
  EXPECT_EQ(lost, 0);
}

}  // namespace

namespace {

// PostgreSQL restarted (fast, then immediate) in the middle of the cycles, with a standby
// waiting: both monitors reconnect, the active goes on (back within its deadline) or a
// monitor takes the lease over, and no page decided is lost.
TEST_F(LeaseDrill, PostgresqlRestartedMidCycleLosesNothing) {
  std::unique_ptr<Child> active = start("m0");
  ASSERT_TRUE(active->shows("Checking servers at")) << active->out();
  std::unique_ptr<Child> standby = start("m1");
  ASSERT_TRUE(standby->shows("standing by: monitor.db is watched by ")) << standby->out();
  const int rounds = drills::scaled(3);
  int restarts = 0;
  std::vector<long long> back;
  for (int round = 0; round < rounds; ++round) {
    for (PostgresCluster::StopMode mode :
         {PostgresCluster::StopMode::kFast, PostgresCluster::StopMode::kImmediate}) {
      const int cycles = active->count("Checking servers at") + standby->count("Checking servers at");
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 400 * round));
      auto stopped = std::chrono::steady_clock::now();
      cluster_.stop(mode);
      cluster_.start();
      ++restarts;
      // Checking again: two more cycles in all after the restart.
      ASSERT_TRUE(testing_support::wait_until(
          [&] {
            return active->count("Checking servers at") + standby->count("Checking servers at") >=
                   cycles + 2;
          },
          30000))
          << active->err_tail() << standby->err_tail();
      back.push_back(elapsed_ms(stopped));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (Child* monitor : {active.get(), standby.get()}) {
    monitor->press();
    EXPECT_EQ(monitor->wait_exit(), 0) << monitor->err_tail();
  }
  int decided = 0, lost = 0, twice = 0;
  count_pages(&decided, &lost, &twice);
  const bool handed = active->err_tail(100000).find("no longer acts") != std::string::npos;
  std::cout << "restart drill: " << restarts << " restarts (fast and immediate), checking again "
            << figures(back) << " after the stop, the lease "
            << (handed ? "changed hands at least once" : "kept by the active") << ", pages "
            << decided << " decided, " << lost << " lost, " << twice << " ids run twice"
            << std::endl;
  EXPECT_EQ(lost, 0);
}

}  // namespace

namespace {

// The active's path to PostgreSQL frozen (a relay the drill holds, between the monitor and
// the server's socket): it stands down within its lease, the standby takes over, and once
// the path thaws the old active stands by; it runs no page after standing down.
TEST_F(LeaseDrill, AFrozenPathStandsTheActiveDownAndTheStandbyTakesOver) {
  const int rounds = drills::scaled(2);
  std::vector<long long> stand_downs, take_overs;
  int late_pages = 0, stood_by = 0;
  for (int round = 0; round < rounds; ++round) {
    testing_support::TcpRelay relay(cluster_.socket_directory() + "/.s.PGSQL." +
                                    std::to_string(cluster_.port()));
    const std::string first = "f" + std::to_string(round), second = "s" + std::to_string(round);
    std::unique_ptr<Child> active = start(
        first, "[databases]\nmonitor.db = host=127.0.0.1 port=" + std::to_string(relay.port()) +
                   " user=sentrel dbname=drill\n");
    ASSERT_TRUE(active->shows("Checking servers at")) << active->err_tail();
    std::unique_ptr<Child> standby = start(second);
    ASSERT_TRUE(standby->shows("standing by: monitor.db is watched by ")) << standby->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    relay.freeze();
    auto frozen = std::chrono::steady_clock::now();
    auto pages_of = [&](const std::string& of) {
      int count = 0;
      for (const auto& page : pages()) count += page.first == of;
      return count;
    };
    bool down = testing_support::wait_until(
        [&] { return active->err_tail(100000).find("no longer acts") != std::string::npos; },
        30000);
    if (down) stand_downs.push_back(elapsed_ms(frozen));
    const int at_stand_down = pages_of(first);
    ASSERT_TRUE(standby->shows("Checking servers at", 30000)) << standby->err_tail();
    take_overs.push_back(elapsed_ms(frozen));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    relay.thaw();
    const int lines = active->count("standing by: monitor.db is watched by ");
    stood_by += testing_support::wait_until(
        [&] { return active->count("standing by: monitor.db is watched by ") > lines; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    late_pages += pages_of(first) - at_stand_down;
    for (Child* monitor : {active.get(), standby.get()}) {
      monitor->press();
      EXPECT_EQ(monitor->wait_exit(), 0) << monitor->err_tail();
    }
  }
  int decided = 0, lost = 0, twice = 0;
  count_pages(&decided, &lost, &twice);
  std::cout << "frozen path drill: " << rounds << " rounds, the active stood down "
            << figures(stand_downs) << " after the freeze, the standby checking "
            << figures(take_overs) << " after it, " << stood_by
            << " old actives stood by once thawed, " << late_pages
            << " pages run after standing down, pages " << decided << " decided, " << lost
            << " lost" << std::endl;
  EXPECT_EQ(static_cast<int>(stand_downs.size()), rounds);
  EXPECT_EQ(stood_by, rounds);
  EXPECT_EQ(late_pages, 0);
  EXPECT_EQ(lost, 0);
}

}  // namespace

namespace {

// The primary killed as a lost machine, its synchronous replica promoted, while an
// administrator edits and two monitors run on the multi-host string: every edit that
// sentrel-admin acknowledged is on the new primary, and the monitors go on checking there.
TEST(LeasePairDrill, ThePrimaryLostAndItsSynchronousReplicaPromotedLosesNoAcknowledgedEdit) {
  // A program that ends before taking its input (sentrel-admin refused while no primary
  // takes writes) must not end the drill.
  signal(SIGPIPE, SIG_IGN);
  PostgresCluster primary(PostgresCluster::Options{.tcp = false, .replication = true});
  primary.create_database("pair");
  std::unique_ptr<PostgresCluster> replica =
      primary.start_replica(PostgresCluster::Replication::kSynchronous);
  const std::string databases =
      "[databases]\nmonitor.db = " +
      PostgresCluster::multi_host_conninfo({&primary, replica.get()}, "pair") + "\n";
  TempDir dir;
  dir.write("notes.conf", databases);
  ScopedEnv env("NOTES_DATA", dir.path());
  LNNotesSession session;
  start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
  create_database("monitor.db");
  NotesSim sim(dir.file("farm.json"), R"({"servers": {}})");
  std::int64_t id = 0;
  {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    id = testing_support::add_server_document(db, {{"server", "mail1"}, {"status", "1"}});
    close_database(db);
  }
  std::vector<std::unique_ptr<Child>> monitors;
  for (const std::string tag : {"m0", "m1"}) {
    std::filesystem::create_directories(dir.file(tag));
    dir.write(tag + "/notes.conf", "lease_ms = " + std::to_string(kLeaseMs) +
                                       "\nlease_renew_ms = " + std::to_string(kRenewMs) + "\n" +
                                       databases + "[connections]\n* = " + sim.address() + "\n");
    monitors.push_back(
        std::make_unique<Child>(dir.file(tag), drills::sentrel_argv("monitor.db", 1)));
  }
  auto checks = [&] {
    return monitors[0]->count("Checking servers at") + monitors[1]->count("Checking servers at");
  };
  // Whichever started first checks.
  ASSERT_TRUE(testing_support::wait_until([&] { return checks() >= 1; }, 30000))
      << monitors[0]->err_tail() << monitors[1]->err_tail();
  std::atomic<bool> editing{true};
  std::vector<int> acknowledged;
  int refused = 0;
  std::thread editor([&] {
    for (int i = 0; editing; ++i) {
      auto result = testing_support::run_command(
          {testing_support::bin_path("sentrel-admin"), "set", "monitor.db", std::to_string(id),
           "edit_" + std::to_string(i) + "=" + std::to_string(i)},
          "", {{"NOTES_DATA", dir.path()}}, 30000);
      if (result.status == 0)
        acknowledged.push_back(i);
      else
        ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  primary.stop(PostgresCluster::StopMode::kKill);
  auto lost = std::chrono::steady_clock::now();
  replica->promote();
  const long long promoted_ms = elapsed_ms(lost);
  const int before = checks();
  bool going_on = testing_support::wait_until([&] { return checks() >= before + 2; }, 40000);
  const long long going_on_ms = elapsed_ms(lost);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  editing = false;
  editor.join();
  for (auto& monitor : monitors) {
    // Each goes on through the loss (a standby's reads are tried again each period).
    ASSERT_TRUE(monitor->running()) << monitor->err_tail();
    monitor->press();
    EXPECT_EQ(monitor->wait_exit(), 0) << monitor->err_tail();
  }
  int missing = 0;
  {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    LNDocument doc;
    open_document_by_id(db, id, doc);
    for (int i : acknowledged) missing += !item_exists(doc, ("edit_" + std::to_string(i)).c_str());
    close_database(db);
  }
  end_session(session, kReserved);
  std::cout << "pair drill: " << acknowledged.size() << " edits acknowledged (" << refused
            << " refused while no primary took writes), " << missing
            << " acknowledged edits lost; promoted " << promoted_ms
            << " ms after the loss, the monitors checking again " << going_on_ms
            << " ms after it" << std::endl;
  EXPECT_TRUE(going_on);
  EXPECT_EQ(missing, 0);
  EXPECT_GT(acknowledged.size(), 10u);
}

}  // namespace
