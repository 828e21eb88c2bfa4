/*
 * Checks the value operations: reading numbers from text, the LNString calls and the ISO form of
 * date-times. Most tests run tables of accepted and refused texts, and the refusals also check
 * what the caller is left with: the error code, or an output that kept its value. The number tests
 * share code_of, which turns a thrown code into a value to compare. One test changes the
 * process-wide locale and sets it back for those after it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "notes/notes.h"

namespace {

// Gives the code text_to_number threw, or 0 when it accepted the text, so that an unexpected
// success shows up as a mismatch.
unsigned long code_of(const char* text) {
  try {
    text_to_number(text, kNoOptions);
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

TEST(TextToNumber, AcceptsNumbersWithBlanksSignsFractionsAndExponents) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0},          {"42", 42},          {" 97", 97},          {"97 \r", 97},
      {"\t-2.5 ", -2.5}, {"+7", 7},           {"99.9", 99.9},       {".25", 0.25},
      {"5.", 5},         {"1e6", 1e6},        {"1.25E+06", 1.25e6}, {"-3e-2", -0.03},
      {"1e-400", 0},     {"5000000000", 5e9},
  };
  // Exact equality is right here: the parser and the compiler both round a decimal to the nearest
  // double.
  for (const auto& c : cases) EXPECT_EQ(text_to_number(c.text, kNoOptions), c.value) << c.text;
}

// The list has a text for each way to fail: nothing but blanks, no digits, an unfinished exponent,
// text left over, words and hex that other parsers take, and a well-formed number too large for a
// double.
TEST(TextToNumber, RefusesEveryOtherText) {
  for (const char* text : {"", " ", "abc", "12abc", "1 2", "--1", "+", ".", "e5", "1e", "1e+",
                           "0x10", "inf", "nan", "1,5", "1e999", "- 1"})
    EXPECT_EQ(code_of(text), notes_error::kNotANumber) << '"' << text << '"';
}

TEST(TextToNumber, DoesNotDependOnTheLocale) {
  // A locale with a decimal comma, where the machine has one.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  // Under a decimal comma a parser that follows the locale, such as strtod, would stop at the
  // point and read 2.
  EXPECT_EQ(text_to_number("2.5", kNoOptions), 2.5);
  EXPECT_EQ(code_of("2,5"), notes_error::kNotANumber);
  // The locale belongs to the whole process, so it goes back to "C", the one a program starts
  // with, before other tests run.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(LNStringFind, AnswersStatusAndPosition) {
  struct Case {
    const char* text;
    const char* needle;
    std::size_t start;
    unsigned long status;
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
    // Reset for each case, since a match overwrites it; 99 lies outside these texts and so marks a
    // position left alone.
    std::size_t position = 99;
    EXPECT_EQ(LNString(c.text).find(c.needle, c.start, &position), c.status) << c.text;
    EXPECT_EQ(position, c.position) << c.text;
  }
}

// Starts at, just past and far past the end all give an empty text, and an oversized count gives
// the rest of the text.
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
    text.writable_char(3);
  } catch (unsigned long thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, notes_error::kTextPosition);
}

TEST(LNString, MakesTextsFromCharactersCountsAndIntegers) {
  // Without the count, the text would end at the zero byte after "ab".
  EXPECT_EQ(LNString("ab\0cd", 5).length(), 5u);
  EXPECT_EQ(LNString(static_cast<const char*>(nullptr)).str(), "");
  EXPECT_EQ(LNString::from_integer(-2147483648LL).str(), "-2147483648");
  EXPECT_EQ(LNString::from_integer(0).str(), "0");
  EXPECT_EQ((LNString("a") + "b").str(), "ab");
  char small[3];
  LNString("hello").copy_to(small, sizeof small);
  // Two characters and the closing zero fill the buffer of 3.
  EXPECT_STREQ(small, "he");
  EXPECT_EQ(compare_text("0", "0", kNoOptions), 0);
  EXPECT_NE(compare_text("0", "00", kNoOptions), 0);
  EXPECT_NE(compare_text("Server", "server", kNoOptions), 0);
}

// Covers a zone offset turned into UTC, a time just before 1970, where rounding toward zero would
// pick the wrong day, and a leap day given without a time.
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
  // One object serves all the refused texts: its 7 ms must survive each of them. The last two
  // texts are well formed, but their offsets move them one minute before year 0000 or past the end
  // of 9999 in UTC.
  LNDatetime untouched(7);
  for (const char* bad :
       {"", "2026-13-01", "2023-02-29", "2026-12-21T25:00:00Z", "2026-12-21T07:30:00",
        "2026-12-21 07:30:00Z", "yesterday", "2026-12-21T07:30:00.Z", "2026-12-21T07:30:00Zjunk",
        "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(LNDatetime::from_iso(bad, &untouched)) << bad;
    EXPECT_EQ(untouched.epoch_ms(), 7);
  }
}

}  // namespace
