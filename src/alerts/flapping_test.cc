#include "alerts/flapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(FlappingTest, TheShareWeighsRecentChangesMore) {
  EXPECT_EQ(flap_share_percent(""), 0);
  EXPECT_EQ(flap_share_percent("D"), 0);
  EXPECT_EQ(flap_share_percent("UUUUU"), 0);
  EXPECT_EQ(flap_share_percent("UDUDU"), 100);
  // One change at the oldest place weighs 1 of 1 + 2 + 3 + 4; at the newest, 4 of 10.
  EXPECT_DOUBLE_EQ(flap_share_percent("DUUUU"), 10);
  EXPECT_DOUBLE_EQ(flap_share_percent("UUUUD"), 40);
}

// Plays results through the state, one letter of the answer a check: "." none, "S" started,
// "f" goes on, "s" settled.
std::string play(const FlapSettings& settings, const std::string& checks) {
  std::string results, states;
  bool flapping = false;
  for (char check : checks) {
    double share = 0;
    switch (next_flap_state(settings, flapping, check == 'U', &results, &share)) {
      case FlapChange::kNone:
        states += '.';
        break;
      case FlapChange::kStarted:
        states += 'S';
        flapping = true;
        break;
      case FlapChange::kGoesOn:
        states += 'f';
        break;
      case FlapChange::kSettled:
        states += 's';
        flapping = false;
        break;
    }
  }
  return states;
}

TEST(FlappingTest, OnePageWhenItStartsNoneUntilItSettlesBelowTheLowMark) {
  FlapSettings settings{true, 6, 50, 20};
  // A steady outage never flaps; flips start it; the marks' gap keeps it from chattering.
  EXPECT_EQ(play(settings, "UUUDDDDDD"), ".........");
  std::string states = play(settings, "UUUUUDUDUUUUUUUU");
  EXPECT_EQ(states.find('S'), 6u) << states;
  EXPECT_EQ(states.substr(6, 2), "Sf") << states;
  EXPECT_EQ(states.find('s'), states.find_last_of('f') + 1) << states;
  EXPECT_EQ(std::count(states.begin(), states.end(), 'S'), 1) << states;
  EXPECT_EQ(std::count(states.begin(), states.end(), 's'), 1) << states;
  // The window cuts the results: only the last six count.
  std::string results = "UDUDUDUDUDUDUD";
  double share = 0;
  next_flap_state(settings, false, true, &results, &share);
  EXPECT_EQ(results.size(), 6u);
  // Garbage kept in the document is dropped, not counted.
  results = "xUUy";
  next_flap_state(settings, false, true, &results, &share);
  EXPECT_EQ(results, "UUU");
}

}  // namespace
