/*
 * Checks LNString through its public calls: searching, cutting, changing a character, building and
 * copying out, plus compare_text. The searching and cutting tests walk tables of cases, with the
 * edges at and past the end of the text among them. Each test builds its own texts, needs no
 * session or database, and can run in any order.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "notes/notes.h"

namespace {

TEST(LNStringFind, AnswersStatusAndPosition) {
  struct Case {
    const char* text;
    const char* needle;
    std::size_t start;
    unsigned long status;
    // The value 99 stands for an untouched position: it is set before each search and must still
    // be there after a miss.
    std::size_t position;
  } cases[] = {
      {"a = 5", "=", 0, 0, 2},
      {"a = 5", "=", 2, 0, 2},
      {"a = 5", "=", 3, notes_error::kTextNotFound, 99},
      {"=5", "=", 1, notes_error::kTextNotFound, 99},
      {"x=1\r\ny=2", "\n", 1, 0, 4},
      {"", "=", 0, notes_error::kTextNotFound, 99},
      {"abc", "=", 100, notes_error::kTextNotFound, 99},
      {"abc", "", 3, 0, 3},
      {"abc", "", 4, notes_error::kTextNotFound, 99},
  };
  for (const auto& c : cases) {
    std::size_t position = 99;
    EXPECT_EQ(LNString(c.text).find(c.needle, c.start, &position), c.status) << c.text;
    EXPECT_EQ(position, c.position) << c.text;
  }
}

TEST(LNStringSubstring, StaysInsideTheText) {
  LNString text("hello");
  struct Case {
    std::size_t start, count;
    const char* expected;
  } cases[] = {{0, 5, "hello"},
               {1, 3, "ell"},
               {3, 100, "lo"},
               {5, 1, ""},
               {6, 1, ""},
               {0, 0, ""},
               {static_cast<std::size_t>(-1), 5, ""},
               {2, static_cast<std::size_t>(-1), "llo"}};
  for (const auto& c : cases) EXPECT_EQ(text.substring(c.start, c.count).str(), c.expected);
}

TEST(LNStringWritableChar, ChangesOnlyTheTextAndRefusesPositionsOutsideIt) {
  LNString text("a b");
  LNString copy = text;
  text.writable_char(1) = '_';
  EXPECT_EQ(text.str(), "a_b");
  EXPECT_EQ(copy.str(), "a b");  // copies are values
  unsigned long code = 0;
  try {
    // Position 3 is the length of "a b", the first position refused; code stays 0 if nothing is
    // thrown, which fails the check below.
    text.writable_char(3);
  } catch (unsigned long thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, notes_error::kTextPosition);
}

TEST(LNString, MakesTextsFromCharactersCountsAndIntegers) {
  // The count rules, not the zero byte: all five characters are kept.
  EXPECT_EQ(LNString("ab\0cd", 5).length(), 5u);
  EXPECT_EQ(LNString(static_cast<const char*>(nullptr)).str(), "");
  EXPECT_EQ(LNString::from_integer(-2147483648LL).str(), "-2147483648");
  EXPECT_EQ(LNString::from_integer(0).str(), "0");
  EXPECT_EQ((LNString("a") + "b").str(), "ab");
  char small[3];
  LNString("hello").copy_to(small, sizeof small);
  EXPECT_STREQ(small, "he");
  EXPECT_EQ(compare_text("0", "0", kNoOptions), 0);
  EXPECT_NE(compare_text("0", "00", kNoOptions), 0);
  EXPECT_NE(compare_text("Server", "server", kNoOptions), 0);
}

}  // namespace
