/*
 * Checks the text side of the standby, without a lock or a file: which texts parse_lock_text
 * accepts as naming a holder, and how standby_line words a holder or its absence.
 */
#include "monitor/standby.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LockText, NamesAHolderOnlyWithItsNameProcessAndStartInWholeLines) {
  struct Case {
    std::string text;
    bool names;
    std::string name;
    std::int64_t heartbeat_ms;
  };
  // In the third case the tail has no newline, so it is skipped and the heartbeat stays 9; in the
  // fifth the same rule drops "since 5", and without a start no holder is named.
  const std::vector<Case> cases = {
      {"monitor mail-host:42\npid 42\nsince 1000\nheartbeat 2000\n", true, "mail-host:42", 2000},
      {"monitor mon east 1\npid 42\nsince 1000\n", true, "mon east 1", 0},
      // The tail of a longer text written over: only whole lines count.
      {"monitor hub:7\npid 7\nsince 5\nheartbeat 9\nbeat 12345678", true, "hub:7", 9},
      {"", false, "", 0},
      {"monitor hub:7\npid 7\nsince 5", false, "", 0},  // cut short
      {"monitor hub:7\npid x\nsince 5\n", false, "", 0},
      {"monitor \npid 7\nsince 5\n", false, "", 0},
      {"SQLite format 3\n", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LockHolder holder;
    ASSERT_EQ(parse_lock_text(c.text, &holder), c.names);
    if (!c.names) continue;
    EXPECT_EQ(holder.name, c.name);
    EXPECT_EQ(holder.heartbeat_ms, c.heartbeat_ms);
  }
}

TEST(StandbyLine, SaysWhichProcessWatchesTheFile) {
  LockHolder holder{"mail-host:1234", 1234, 0, 0};
  std::string line = standby_line("monitor.db", &holder);
  // The comparison stops before the date, which is in local time and varies with the time zone.
  EXPECT_TRUE(line.starts_with("standing by: monitor.db is watched by mail-host:1234 since "))
      << line;
  // This name does not end in ":1234", so the process id is added to it.
  holder.name = "mon east";
  EXPECT_TRUE(
      standby_line("monitor.db", &holder)
          .starts_with("standing by: monitor.db is watched by mon east (process 1234) since "));
  EXPECT_EQ(
      standby_line("monitor.db", nullptr),
      "standing by: monitor.db is watched by another monitor, which has not named itself yet");
}

}  // namespace
