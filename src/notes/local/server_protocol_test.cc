#include "notes/local/server_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using notes_local::AnswerReader;
using notes_local::Outcome;

// A reply that waits for the reply budget after its first line must not hold the room for
// its whole length yet: a thousand such replies would hold a megabyte each.
TEST(AnswerReaderTest, TakesRoomForALongReplyOnlyWithItsFirstBytes) {
  constexpr std::size_t kLength = 1 << 20;
  AnswerReader answer(true);
  std::string first = "REPLY " + std::to_string(kLength) + "\nab";
  EXPECT_FALSE(answer.take(first.data(), first.size()));
  ASSERT_TRUE(answer.in_body());
  EXPECT_EQ(answer.announced(), kLength);
  EXPECT_LT(answer.reply().capacity(), 4096u);

  std::string rest(kLength - 2, 'x');
  std::optional<Outcome> outcome;
  for (std::size_t at = 0; at < rest.size() && !outcome; at += 65536) {
    std::size_t n = std::min<std::size_t>(65536, rest.size() - at);
    outcome = answer.take(rest.data() + at, n);
  }
  ASSERT_EQ(outcome, Outcome::kAnswered);
  EXPECT_EQ(answer.reply().size(), kLength);
  EXPECT_EQ(answer.reply().substr(0, 3), "abx");
  EXPECT_LT(answer.reply().capacity(), kLength + kLength / 8) << "grown by doubling";
}

// The first line of an answer may end in CR LF; a CR anywhere else is not a line end.
TEST(AnswerReaderTest, TakesTheFirstLineWithOrWithoutACarriageReturn) {
  struct Case {
    bool console;
    std::string answer;
    std::optional<Outcome> outcome;
    std::string reply;
  };
  const Case cases[] = {
      {false, "OK\n", Outcome::kAnswered, ""},
      {false, "OK\r\n", Outcome::kAnswered, ""},
      {false, "OK\r\r\n", Outcome::kClosed, ""},
      {false, "O\rK\n", Outcome::kClosed, ""},
      {false, "OK \r\n", Outcome::kClosed, ""},
      {true, "REPLY 4\r\nab\r\n", Outcome::kAnswered, "ab\r\n"},
      {true, "REPLY 4\nab\r\n", Outcome::kAnswered, "ab\r\n"},
      {true, "REPLY 4\r\r\nab\r\n", Outcome::kClosed, ""},
  };
  for (const Case& c : cases) {
    AnswerReader answer(c.console);
    EXPECT_EQ(answer.take(c.answer.data(), c.answer.size()), c.outcome) << c.answer;
    if (c.outcome == Outcome::kAnswered) {
      EXPECT_EQ(answer.reply(), c.reply) << c.answer;
    }
  }
  AnswerReader refused(false);
  std::string error = "ERROR bad request\r\n";
  EXPECT_EQ(refused.take(error.data(), error.size()), Outcome::kClosed);
  EXPECT_EQ(refused.why(), "server said: bad request");
  // The server's words are quoted escaped: they reach the console and the journal.
  AnswerReader hostile(true);
  std::string forged = "ERROR x\x1b[2J\xc2\x9b\xff\r\n";
  EXPECT_EQ(hostile.take(forged.data(), forged.size()), Outcome::kClosed);
  EXPECT_EQ(hostile.why(), "server said: x\\x1B[2J\\u009B\\xFF");
}

}  // namespace
