/*
 * Pins down read_interval and banner_time_text with fixed inputs and exact expected results.
 */
#include "monitor/check_cycle.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <ctime>

#include "support/testing.h"

namespace {

TEST(ReadInterval, ReadsLikeStrtolWithoutWrapping) {
  struct Case {
    const char* text;
    int value;
  };
  // The long values would wrap to small valid intervals in fewer bits: 18446744073709551621 is
  // 2^64 + 5, and -4294967295 would become 1 in 32 bits. "- 3" gives 0 because the digits must
  // follow the sign directly.
  const Case cases[] = {
      {"5", 5},
      {"  \t7", 7},
      {"+7", 7},
      {"-5", -5},
      {"10s", 10},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"- 3", 0},
      {"0999", 999},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"4294967297", INT_MAX},  // 2^32 + 1 must not come out as 1
      {"18446744073709551621", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-4294967295", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(read_interval(c.text), c.value) << c.text;
}

TEST(BannerTimeText, IsTheAsctimeFormWithAZeroPaddedDayInAnyLocale) {
  // The banner uses local time, so the zone is fixed to make the expected hours hold on any
  // machine.
  testing_support::ScopedEnv tz("TZ", "UTC");
  tzset();
  // A locale with other day and month names, where the machine has one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // Tuesday, 2 March 2004, 09:05:07 UTC.
  EXPECT_EQ(banner_time_text(1078218307), "Tue Mar 02 09:05:07 2004\n");
  EXPECT_EQ(banner_time_text(0), "Thu Jan 01 00:00:00 1970\n");
  // The locale belongs to the whole process, so it is put back for later tests.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
