/*
 * Checks that texts read by from_iso come back from to_iso in the full UTC form, and that
 * malformed or out-of-range ones are refused.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "notes/notes.h"

namespace {

TEST(LNDatetime, ReadsAndWritesIsoTextsWithMilliseconds) {
  struct Case {
    const char* text;
    const char* iso;
  } cases[] = {
      {"2026-12-21T07:30:00.123Z", "2026-12-21T07:30:00.123Z"},
      {"2026-12-21T08:30:00+01:00", "2026-12-21T07:30:00.000Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    LNDatetime value;
    ASSERT_TRUE(LNDatetime::from_iso(c.text, &value)) << c.text;
    EXPECT_EQ(value.to_iso(), c.iso);
  }
  // Starts at 7 so that a refused text that still wrote to its output would show.
  LNDatetime untouched(7);
  // The last two are well formed, but their offsets carry them outside years 0000 to 9999.
  for (const char* bad :
       {"", "2026-13-01", "2023-02-29", "2026-12-21T25:00:00Z", "2026-12-21T07:30:00",
        "2026-12-21 07:30:00Z", "yesterday", "2026-12-21T07:30:00.Z", "2026-12-21T07:30:00Zjunk",
        "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(LNDatetime::from_iso(bad, &untouched)) << bad;
    EXPECT_EQ(untouched.epoch_ms(), 7);
  }
}

}  // namespace
