/*
 * Checks the parser, the weekly windows and the fixed end time against exact moments. The moments
 * are written in UTC, while windows are judged in local time, so the maintenance cases first set
 * TZ through ScopedZone and the expected answers depend on that zone. The `reason` helper carries
 * a list of windows and a moment through maintenance_reason; the last case calls it directly,
 * because it also looks at the problem lines.
 */
#include "alerts/maintenance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "notes/notes.h"

namespace {

// Sets TZ for the test's lifetime.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; the destructor does the same after restoring the old
    // one.
    tzset();
  }
  ~ScopedZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

std::int64_t at(const char* iso) {
  LNDatetime time;
  EXPECT_TRUE(LNDatetime::from_iso(iso, &time)) << iso;
  return time.epoch_ms();
}

// Problem lines are dropped here, so a mistyped window in a case would show only as "not in
// maintenance".
std::optional<std::string> reason(const std::vector<std::string>& windows, const char* iso) {
  MaintenanceItems items;
  items.windows = windows;
  std::vector<std::string> problems;
  return maintenance_reason(items, at(iso), &problems);
}

TEST(WeeklyWindowTest, ReadsDaysAndClocksAndRefusesEverythingElse) {
  auto window = parse_weekly_window("sun 02:00-04:30");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->day, 0);
  EXPECT_EQ(window->start_minute, 120);
  EXPECT_EQ(window->end_minute, 270);
  EXPECT_EQ(parse_weekly_window("Sat 22:00-24:00")->end_minute, 1440);
  EXPECT_EQ(parse_weekly_window("Sat 22:00-00:00")->end_minute, 1440);
  // Some texts fail on length alone, such as "Sun 2:00-4:00" with 13 characters. "Sun 02:00 04:00"
  // has the right 15 and fails on the missing dash, and "Sun 02:60-04:00" fails only when its
  // clock is read.
  for (const char* bad : {"", "Sun", "Sun 2:00-4:00", "Sun 02:00 04:00", "Sunday 02:00-04:00",
                          "Xyz 02:00-04:00", "Sun 02:60-04:00", "Sun 25:00-04:00",
                          "Sun 24:00-04:00", "Sun 02:00-24:01", "Sun 02:00-04:00 "})
    EXPECT_FALSE(parse_weekly_window(bad)) << bad;
}

TEST(MaintenanceTest, WindowsAreJudgedOnTheLocalClockOverMidnightToo) {
  ScopedZone zone("UTC");
  // 2026-12-20 is a Sunday.
  struct Case {
    const char* window;
    const char* time;
    bool in;
  } cases[] = {
      {"Sun 02:00-04:00", "2026-12-20T01:59:59Z", false},
      {"Sun 02:00-04:00", "2026-12-20T02:00:00Z", true},
      {"Sun 02:00-04:00", "2026-12-20T03:59:59Z", true},
      {"Sun 02:00-04:00", "2026-12-20T04:00:00Z", false},
      {"Sun 02:00-04:00", "2026-12-27T02:30:00Z", true},   // every week
      {"Sun 02:00-04:00", "2026-12-21T02:30:00Z", false},  // not on Monday
      {"Sat 23:00-01:00", "2026-12-19T23:30:00Z", true},   // Saturday evening
      {"Sat 23:00-01:00", "2026-12-20T00:30:00Z", true},   // Sunday morning after it
      {"Sat 23:00-01:00", "2026-12-20T01:00:00Z", false},
      {"Sat 23:00-01:00", "2026-12-19T00:30:00Z", false},  // Saturday morning is not it
      {"Sat 22:00-00:00", "2026-12-19T23:59:00Z", true},
      {"Sat 22:00-00:00", "2026-12-20T00:00:00Z", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reason({c.window}, c.time).has_value(), c.in) << c.window << " at " << c.time;
  // The window that matched is named, not the first of the list.
  EXPECT_EQ(reason({"Mon 00:00-01:00", "Sun 02:00-04:00"}, "2026-12-20T03:00:00Z"),
            "maintenance window Sun 02:00-04:00");
}

TEST(MaintenanceTest, TheTimeZoneAndItsSummerTimeDecideTheWindow) {
  ScopedZone zone("Europe/Berlin");
  // Winter: UTC+1. 02:30 local on Sunday 2026-12-20 is 01:30 UTC.
  EXPECT_TRUE(reason({"Sun 02:00-04:00"}, "2026-12-20T01:30:00Z"));
  // 03:30 UTC is 04:30 local, past the end, though 03:30 would lie inside if UTC were used.
  EXPECT_FALSE(reason({"Sun 02:00-04:00"}, "2026-12-20T03:30:00Z"));
  // The clocks go forward on 2026-03-29 at 02:00 local (01:00 UTC) to 03:00: the window
  // "Sun 02:00-04:00" lasts from 01:00 UTC (03:00 local) to 02:00 UTC, one hour.
  EXPECT_FALSE(reason({"Sun 02:00-04:00"}, "2026-03-29T00:59:00Z"));
  // The local clock jumps to 03:00 here, minute 180, which lies within 120 to 240.
  EXPECT_TRUE(reason({"Sun 02:00-04:00"}, "2026-03-29T01:00:00Z"));
  EXPECT_TRUE(reason({"Sun 02:00-04:00"}, "2026-03-29T01:59:00Z"));
  EXPECT_FALSE(reason({"Sun 02:00-04:00"}, "2026-03-29T02:00:00Z"));
  // They go back on 2026-10-25 at 03:00 local (01:00 UTC) to 02:00: 02:00 to 04:00 local is
  // 00:00 to 03:00 UTC, three hours.
  EXPECT_FALSE(reason({"Sun 02:00-04:00"}, "2026-10-24T23:59:00Z"));
  // Still summer time, UTC+2: 02:00 local, the window's first minute.
  EXPECT_TRUE(reason({"Sun 02:00-04:00"}, "2026-10-25T00:00:00Z"));
  // Now UTC+1: 03:59 local, the window's last minute.
  EXPECT_TRUE(reason({"Sun 02:00-04:00"}, "2026-10-25T02:59:00Z"));
  EXPECT_FALSE(reason({"Sun 02:00-04:00"}, "2026-10-25T03:00:00Z"));
}

TEST(MaintenanceTest, UntilHoldsUpToItsMomentAndABadWindowIsSaid) {
  ScopedZone zone("UTC");
  MaintenanceItems items;
  items.has_until = true;
  items.until_epoch_ms = at("2026-12-21T07:30:00Z");
  // The first text cannot be read and is reported; the empty one is skipped without a word, hence
  // one problem below.
  items.windows = {"whenever", ""};
  std::vector<std::string> problems;
  EXPECT_EQ(maintenance_reason(items, at("2026-12-21T07:29:59Z"), &problems),
            "maintenance until 2026-12-21T07:30:00.000Z");
  // The end time decided alone, so the bad window was not read yet.
  EXPECT_TRUE(problems.empty());
  // At the very moment the end time no longer holds, and the windows get their turn.
  EXPECT_FALSE(maintenance_reason(items, at("2026-12-21T07:30:00Z"), &problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "maintenance_window value \"whenever\" is not a window such as \"Sun 02:00-04:00\"; "
            "ignored");
}

}  // namespace
