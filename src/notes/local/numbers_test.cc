/*
 * Checks which texts text_to_number turns into a number and which it refuses by throwing an error
 * code, and that the process locale changes neither.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "notes/notes.h"

namespace {

// Gives 0 when nothing is thrown; an exception of another type passes through and fails the test.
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
  for (const auto& c : cases) EXPECT_EQ(text_to_number(c.text, kNoOptions), c.value) << c.text;
}

// "1e999" overflows a double and is refused, whereas "1e-400" above underflows to 0.
TEST(TextToNumber, RefusesEveryOtherText) {
  for (const char* text : {"", " ", "abc", "12abc", "1 2", "--1", "+", ".", "e5", "1e", "1e+",
                           "0x10", "inf", "nan", "1,5", "1e999", "- 1"})
    EXPECT_EQ(code_of(text), notes_error::kNotANumber) << '"' << text << '"';
}

TEST(TextToNumber, DoesNotDependOnTheLocale) {
  // A locale with a decimal comma, where the machine has one.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(text_to_number("2.5", kNoOptions), 2.5);
  EXPECT_EQ(code_of("2,5"), notes_error::kNotANumber);
  // The locale is process-wide, so it is put back for later tests; EXPECT failures still reach
  // this line.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
