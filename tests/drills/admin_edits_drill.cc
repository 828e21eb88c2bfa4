// An administrator edits the configuration items of the server documents with sentrel-admin
// while sentrel checks them every second: no edit may be lost to a store of the monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using testing_support::NotesSim;
using testing_support::TempDir;

constexpr int kDocuments = 4;

TEST(AdminEditsDrill, EveryEditMadeDuringTheCyclesIsThereAtTheEnd) {
  TempDir dir;
  drills::Layer layer(dir.path());
  // A slow answer keeps each document open in the monitor for a while, so that edits land
  // between its read and its store.
  NotesSim sim(dir.file("farm.json"),
               R"({"servers": {"ed-0": {"delay_ms": 40, "stats": {"Mem.Free": "42"}},
                   "ed-1": {"delay_ms": 40, "stats": {"Mem.Free": "42"}},
                   "ed-2": {"delay_ms": 40, "stats": {"Mem.Free": "42"}},
                   "ed-3": {"delay_ms": 40, "stats": {"Mem.Free": "42"}}}})");
  drills::write_settings(dir, "", "* = " + sim.address() + "\n");
  std::vector<std::int64_t> ids;
  for (int d = 0; d < kDocuments; ++d) {
    ids.push_back(
        layer.add_before("ed-" + std::to_string(d),
                         {{"stat_name", "Mem.Free"}, {"stat_value", "0"}, {"stat_compare", ">"}}));
  }
  Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
  ASSERT_TRUE(monitor.shows("ed-3 responded in")) << monitor.out();
  int cycles_before = monitor.count("Checking servers at ");

  // One editor per document, so that the last edit of each item is known. Edit i sets the
  // target (an item the monitor reads every cycle) and an item of its own.
  const int edits = drills::scaled(1000);
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> editors;
  for (int d = 0; d < kDocuments; ++d) {
    editors.emplace_back([&, d] {
      for (int i = d; i < edits; i += kDocuments) {
        auto result = testing_support::run_command(
            {testing_support::bin_path("sentrel-admin"), "set", "monitor.db",
             std::to_string(ids[d]), "stat_value=" + std::to_string(i),
             "edit_" + std::to_string(i) + "=" + std::to_string(i)},
            "", {{"NOTES_DATA", dir.path()}}, 30000);
        if (result.status != 0) {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back("edit " + std::to_string(i) + ": " + result.err);
        }
        // Spread the edits over several cycles.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
  }
  for (auto& editor : editors) editor.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " edits failed, first: " << failures[0];
  int cycles_after_edits = monitor.count("Checking servers at ");
  // One more whole cycle stores every document after the last edit.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return monitor.count("ed-3 responded in") > cycles_after_edits; }, 30000))
      << monitor.out();
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(), 0);
  std::string out = monitor.out();
  EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
  EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;
  EXPECT_GE(cycles_after_edits - cycles_before, 3) << "the edits did not span several cycles";

  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  int lost = 0;
  for (int d = 0; d < kDocuments; ++d) {
    std::int64_t id = ids[d];
    std::vector<std::string> names = layer.item_names_of(id);
    for (int i = d; i < edits; i += kDocuments) {
      std::string name = "edit_" + std::to_string(i);
      bool there = std::find(names.begin(), names.end(), name) != names.end() &&
                   layer.text(id, name) == std::to_string(i);
      if (!there && ++lost <= 5) ADD_FAILURE() << "note " << id << " lost " << name;
    }
    int last = d + (edits - 1 - d) / kDocuments * kDocuments;
    EXPECT_EQ(layer.text(id, "stat_value"), std::to_string(last)) << "note " << id;
    EXPECT_EQ(drills::whole_problem(layer.read(id), drills::kOldCheckMs + 1), "");
  }
  EXPECT_EQ(lost, 0) << "edits lost in all";
  std::printf("[ drill    ] %d edits during %d cycles\n", edits,
              cycles_after_edits - cycles_before);
}

}  // namespace
