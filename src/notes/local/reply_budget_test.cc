#include "notes/local/reply_budget.h"

#include <gtest/gtest.h>

namespace {

using notes_local::ReplyBudget;

struct ReplyBudgetTest : testing::Test {
  ReplyBudgetTest() {
    budget.on_freed([this] { ++freed; });
  }
  ReplyBudget budget{100};
  int freed = 0;
};

TEST_F(ReplyBudgetTest, TheOldestCheckIsServedPastTheLimitAndTheOthersWaitForBytes) {
  std::uint64_t oldest = budget.enlist();
  std::uint64_t younger = budget.enlist();
  EXPECT_TRUE(budget.reserve(younger, 60));
  EXPECT_TRUE(budget.reserve(oldest, 80));  // past the limit: the caller waits for it
  EXPECT_FALSE(budget.reserve(younger, 10));
  EXPECT_EQ(budget.held(), 140u);
  EXPECT_EQ(freed, 0);

  budget.release(30);  // still over the limit, but the waiter is told and tries again
  EXPECT_EQ(freed, 1);
  budget.release(10);  // nothing waits: nobody is told
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(budget.reserve(younger, 10));
  budget.force(5);  // a short reply kept whole, whether it fits or not
  EXPECT_EQ(budget.held(), 105u);

  // The oldest leaves with the bytes it held: the younger one is the oldest now.
  budget.leave(oldest, 40);
  EXPECT_EQ(freed, 2);
  EXPECT_TRUE(budget.reserve(younger, 500));
  budget.leave(younger, 565);
  EXPECT_EQ(budget.held(), 0u);
}

#if !defined(_WIN32)
TEST_F(ReplyBudgetTest, GivingBackMoreThanIsHeldIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint64_t check = budget.enlist();
  ASSERT_TRUE(budget.reserve(check, 50));
  budget.release(50);
  EXPECT_DEATH(budget.release(50), "bytes <= held_");  // released twice
  EXPECT_DEATH(budget.leave(check, 1), "bytes <= held_");
  EXPECT_DEATH(budget.leave(check + 1, 0), "erased == 1");  // never enlisted
}
#endif

}  // namespace
