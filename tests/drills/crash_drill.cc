// sentrel killed with SIGKILL at random moments of its cycles: the file must stay sound and
// every server document wholly as before its check or wholly as after it.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using drills::elapsed_ms;
using testing_support::NotesSim;
using testing_support::TempDir;

// Enough for a first cycle of several groups of stores, so that kills land between two.
constexpr int kServers = 240;

// Three digits, so that the view's order (by name) is the order of the numbers.
std::string server_name(int i) {
  return "crash-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
}

TEST(CrashDrill, KilledAtRandomMomentsLeavesEveryDocumentWhole) {
  TempDir dir;
  drills::Layer layer(dir.path());
  std::string farm = "{\"servers\": {";
  for (int i = 0; i < kServers; ++i) {
    farm += (i ? ", \"" : "\"") + server_name(i) + R"(": {"stats": {"Server.Users": "42"}})";
  }
  farm += "}}";
  NotesSim sim(dir.file("farm.json"), farm);
  drills::write_settings(dir, "", "* = " + sim.address() + "\n");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kServers; ++i) {
    ids.push_back(layer.add_before(
        server_name(i),
        {{"stat_name", "Server.Users"}, {"stat_value", "1000"}, {"stat_compare", ">"}}));
  }

  // One full first cycle tells how long a run takes to check and store every server once
  // (the last stores go in with the last group, after the last line).
  auto started = std::chrono::steady_clock::now();
  long long cycle_ms = 0;
  {
    std::int64_t since = current_time().epoch_ms();
    Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
    ASSERT_TRUE(monitor.shows(server_name(kServers - 1) + " responded in")) << monitor.out();
    ASSERT_TRUE(
        testing_support::wait_until([&] { return layer.read(ids.back()).check_ms > since; }));
    cycle_ms = elapsed_ms(started);
  }
  unsigned seed = drills::drill_seed();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0, cycle_ms);
  int all_before = 0, all_after = 0, partly = 0;
  const int kills = drills::scaled(50);
  for (int kill = 0; kill < kills; ++kill) {
    layer.reset_before(ids);
    std::int64_t since = current_time().epoch_ms();
    long long after_ms = moment(random);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(after_ms) +
                 " ms, seed " + std::to_string(seed));
    {
      Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
      // The moment of the kill is the point of the drill: a chosen random delay, not a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      monitor.send_signal(SIGKILL);
      ASSERT_TRUE(monitor.wait_exit(10000).has_value());
    }
    ASSERT_EQ(drills::integrity_check(layer.path()), "ok");
    ASSERT_EQ(drills::note_count(layer.path()), kServers);
    int checked = 0;
    for (std::int64_t id : ids) {
      drills::CheckState state = layer.read(id);
      ASSERT_EQ(drills::whole_problem(state, since), "") << "note " << id;
      if (state.check_ms == drills::kOldCheckMs) continue;
      ++checked;
      EXPECT_EQ(state.status, "1") << "note " << id;
      EXPECT_EQ(state.stat_result, (std::vector<std::string>{"", "42"})) << "note " << id;
    }
    (checked == 0 ? all_before : checked == kServers ? all_after : partly) += 1;
  }
  std::printf(
      "[ drill    ] %d kills in a first cycle of %lld ms: %d before any store, %d in the "
      "middle of a cycle, %d after a whole cycle (seed %u)\n",
      kills, cycle_ms, all_before, partly, all_after, seed);
  EXPECT_GT(partly, 0) << "no kill landed between two stores: the drill tested nothing";
}

}  // namespace
