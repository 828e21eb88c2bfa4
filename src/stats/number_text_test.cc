/*
 * Pins down the two ways a statistic's number is written: the six-digit general form of the
 * console line and the whole part kept in the result list. Both table tests print the value under
 * test when a row fails. The locale test changes state of the whole process, so it puts that state
 * back before it asserts.
 */
#include "stats/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace {

// The exponent form starts at 1e6 and below 0.0001: 0.0001 stays as it is and 0.00001 becomes
// "1e-05". A seventh digit is rounded away, so 123456.7 gives "123457".
TEST(GeneralNumberText, WritesSixSignificantDigits) {
  struct {
    double value;
    const char* text;
  } cases[] = {{12, "12"},           {99.9, "99.9"},     {0.25, "0.25"},   {1e6, "1e+06"},
               {1.25e6, "1.25e+06"}, {-3.5, "-3.5"},     {-1e6, "-1e+06"}, {123456.7, "123457"},
               {0.0001, "0.0001"},   {0.00001, "1e-05"}, {0, "0"},         {5e9, "5e+09"}};
  for (const auto& c : cases) EXPECT_EQ(general_number_text(c.value), c.text) << c.value;
}

TEST(GeneralNumberText, IgnoresTheProcessLocale) {
  // A locale with a decimal comma, when the machine has one.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  // The C locale set above governs the printf family, while newly made C++ streams take the global
  // C++ locale. Setting both covers either way of formatting.
  std::locale::global(std::locale("de_DE.UTF-8"));
  std::string text = general_number_text(99.9);
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "99.9");
}

// The cut comes before the range test, so 2147483647.9 still fits 32 bits while 2147483648.0 takes
// the "%.0f" path. For -0.5 the cut gives negative zero, and the cast to an integer drops its
// sign.
TEST(IntegerText, CutsTowardZero) {
  struct {
    double value;
    const char* text;
  } cases[] = {{97.8, "97"},
               {-2.5, "-2"},
               {12.9, "12"},
               {-3.9, "-3"},
               {-0.5, "0"},
               {0, "0"},
               {2147483647.9, "2147483647"},
               {-2147483648.5, "-2147483648"},
               // Past the 32-bit range: the whole part in full, never wrapped.
               {2147483648.0, "2147483648"},
               {5e9, "5000000000"},
               {-5000000000.7, "-5000000000"},
               {1e20, "100000000000000000000"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"},
               {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& c : cases) EXPECT_EQ(integer_text(c.value), c.text) << c.value;
}

}  // namespace
