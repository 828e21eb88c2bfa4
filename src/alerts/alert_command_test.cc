/*
 * Checks the built command line against exact strings, the splitter against a table of lines, and
 * the swapping of the clock. The builder gets its times directly, so only the clock test touches
 * the process-wide clock, and it restores the default itself.
 */
#include "alerts/alert_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(AlertCommandLine, ServerAlertEndsWithTheSeconds) {
  EXPECT_EQ(alert_command_line("serveralert.cmd", "srv01", {14, 7, 30}, nullptr).str(),
            "start serveralert.cmd srv01 14:7:30");
}

TEST(AlertCommandLine, StatisticAlertAddsTheMessageWithUnderscores) {
  LNString message = "N is 97";
  EXPECT_EQ(alert_command_line("statisticalert.cmd", "srv01", {14, 7, 30}, &message).str(),
            "start statisticalert.cmd srv01 14:7:30 N_is_97");
  EXPECT_EQ(message.str(), "N is 97");  // the caller's message keeps its spaces
}

TEST(AlertCommandLine, WritesTheTimeWithoutLeadingZeros) {
  EXPECT_EQ(alert_command_line("f", "s", {9, 5, 3}, nullptr).str(), "start f s 9:5:3");
  EXPECT_EQ(alert_command_line("f", "s", {0, 0, 0}, nullptr).str(), "start f s 0:0:0");
  EXPECT_EQ(alert_command_line("f", "s", {23, 59, 59}, nullptr).str(), "start f s 23:59:59");
}

TEST(AlertCommandLine, TurnsEverySpaceIntoAnUnderscore) {
  struct {
    const char* message;
    // What follows the time, separating space included: an empty message still leaves that space
    // at the end of the line, and a tab passes through unchanged.
    const char* last;
  } cases[] = {
      {"", " "}, {" ", " _"}, {"  a  b  ", " __a__b__"}, {"abc", " abc"}, {"a\tb", " a\tb"}};
  for (const auto& c : cases) {
    LNString message = c.message;
    EXPECT_EQ(alert_command_line("f", "s", {1, 2, 3}, &message).str(),
              std::string("start f s 1:2:3") + c.last)
        << '"' << c.message << '"';
  }
}

TEST(AlertCommandLine, KeepsTheServerNameUnchanged) {
  // The name's space looks just like a separator here; the cut into "mail" and "1/east" would come
  // only in command_words.
  EXPECT_EQ(alert_command_line("f", "mail 1/east", {1, 2, 3}, nullptr).str(),
            "start f mail 1/east 1:2:3");
}

TEST(CommandWords, SplitsAtRunsOfBlanksAfterStart) {
  struct {
    const char* line;
    Words words;
  } cases[] = {
      {"start serveralert.cmd srv01 14:7:30", {"serveralert.cmd", "srv01", "14:7:30"}},
      {"start f mail  1 \t east 1:2:3 N_is_5", {"f", "mail", "1", "east", "1:2:3", "N_is_5"}},
      // An empty server name leaves no empty argument, as with the interpreter.
      {"start f  1:2:3", {"f", "1:2:3"}},
      {"start f a;b&&c|d$(e)'\"g 1:2:3", {"f", "a;b&&c|d$(e)'\"g", "1:2:3"}},
      {"start f trailing ", {"f", "trailing"}},
  };
  // The shell characters of the fourth line split nothing, because only spaces and tabs separate
  // words.
  for (const auto& c : cases) EXPECT_EQ(command_words(c.line), c.words) << c.line;
}

AlertTime fixed_time() { return {9, 5, 3}; }

TEST(AlertClock, CanBeReplacedAndRestored) {
  set_alert_clock(&fixed_time);
  AlertTime time = read_alert_clock();
  // Packs the three fields into one number, 9 * 10000 + 5 * 100 + 3 = 90503, so a mix-up of fields
  // shows.
  EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 90503);
  set_alert_clock(nullptr);
  time = read_alert_clock();
  EXPECT_GE(time.hour, 0);
  EXPECT_LE(time.hour, 23);
}

}  // namespace
