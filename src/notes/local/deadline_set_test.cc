#include "notes/local/deadline_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using notes_local::DeadlineSet;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The ids due at `now`, in the order the loop meets them (each cleared as it ends).
std::vector<std::uint64_t> passed(DeadlineSet& set, DeadlineSet::Clock::time_point now) {
  std::vector<std::uint64_t> ids;
  while (std::optional<std::uint64_t> id = set.first_passed(now)) {
    ids.push_back(*id);
    set.clear(*id);
  }
  return ids;
}

TEST(DeadlineSet, GivesThePassedDeadlinesEarliestFirstAndTiesInTheOrderAdded) {
  DeadlineSet set;
  const DeadlineSet::Clock::time_point t0{};
  set.add(1, t0 + milliseconds(30));
  set.add(2, t0 + milliseconds(10));
  set.add(3, t0 + milliseconds(20));
  set.add(4, t0 + milliseconds(10));
  set.add(5, t0 + milliseconds(99));
  set.clear(3);  // an exchange that ended before its deadline
  set.clear(3);  // and one without any: nothing
  EXPECT_FALSE(set.contains(3));
  EXPECT_EQ(set.size(), 4u);

  EXPECT_EQ(set.first_passed(t0 + milliseconds(9)), std::nullopt);
  EXPECT_EQ(passed(set, t0 + milliseconds(30)), (std::vector<std::uint64_t>{2, 4, 1}));
  EXPECT_TRUE(set.contains(5));
  // Added again once cleared (an exchange whose deadline stopped while it waited).
  set.add(1, t0 + milliseconds(40));
  EXPECT_EQ(passed(set, t0 + milliseconds(100)), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(set.size(), 0u);
}

TEST(DeadlineSet, AWaitLastsToTheEarliestDeadlineRoundedUpAndBounded) {
  const DeadlineSet::Clock::time_point now{std::chrono::hours(1)};
  struct Case {
    DeadlineSet::Clock::duration earliest;
    int wait_ms;
  } cases[] = {
      {milliseconds(250), 250},
      {microseconds(1), 1},  // never a busy wait of 0 before it is due
      {microseconds(1500), 2},
      {milliseconds(0), 0},
      {-milliseconds(5), 0},  // passed
      {std::chrono::hours(24), DeadlineSet::kLongestWaitMs},
  };
  for (const Case& c : cases) {
    DeadlineSet set;
    set.add(7, now + c.earliest + milliseconds(1000));
    set.add(8, now + c.earliest);
    EXPECT_EQ(set.wait_ms(now), c.wait_ms) << c.earliest.count();
  }
  EXPECT_EQ(DeadlineSet().wait_ms(now), -1);  // none: no limit
}

}  // namespace
