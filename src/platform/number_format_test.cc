#include "platform/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace {

using Limits = std::numeric_limits<double>;

// What "%.*g" writes in the C locale: the text that statistic lines and number items have
// always shown, and that general_text must keep giving.
std::string printf_text(double value, int precision) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
  return buffer;
}

// The edges of the notation (where %g turns to an exponent, where rounding carries a digit),
// every power of ten across the range, subnormals and the specials, each with both signs;
// then bit patterns drawn with a fixed seed, so the table is the same on every run.
std::vector<double> table_of_values() {
  std::vector<double> magnitudes = {0.0,
                                    1.0,
                                    12.0,
                                    99.9,
                                    0.25,
                                    0.1,
                                    1.0 / 3,
                                    2.0 / 3,
                                    123456.7,
                                    999999.4,
                                    999999.5,
                                    9.9999949,
                                    9.9999951,
                                    0.0001,
                                    0.00009999995,
                                    0.00001,
                                    123456789012345.6,
                                    999999999999999.4,
                                    999999999999999.5,
                                    1e15,
                                    1e16,
                                    4503599627370496.5,
                                    9007199254740993.0,
                                    2147483647.0,
                                    5e9,
                                    1e20,
                                    1e100,
                                    1e-100,
                                    Limits::max(),
                                    Limits::min(),
                                    Limits::epsilon(),
                                    Limits::denorm_min(),
                                    Limits::min() / 3,
                                    4.9406564584124654e-324 * 12345,
                                    Limits::infinity(),
                                    Limits::quiet_NaN()};
  for (int exponent = -320; exponent <= 308; exponent += 7) {
    magnitudes.push_back(std::pow(10.0, exponent));
    magnitudes.push_back(1.5 * std::pow(10.0, exponent));
  }
  std::vector<double> values;
  for (double magnitude : magnitudes) {
    values.push_back(magnitude);
    values.push_back(-magnitude);
  }
  std::mt19937_64 bits(20261221);
  for (int i = 0; i < 200; ++i) values.push_back(std::bit_cast<double>(bits()));
  return values;
}

TEST(GeneralText, WritesWhatPrintfWritesInTheCLocale) {
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  std::vector<double> values = table_of_values();
  ASSERT_GE(values.size(), 300u);
  for (int precision : {6, 15, 1, 17}) {
    for (double value : values) {
      EXPECT_EQ(platform::general_text(value, precision), printf_text(value, precision))
          << "precision " << precision << ", bits 0x" << std::hex
          << std::bit_cast<std::uint64_t>(value);
    }
  }
}

TEST(GeneralText, KnownTextsAndNoLocale) {
  struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {{1e6, 6, "1e+06"},
               {123456.7, 6, "123457"},
               {-0.0, 6, "-0"},
               {0.1, 15, "0.1"},
               {0.1, 17, "0.10000000000000001"},
               {Limits::denorm_min(), 6, "4.94066e-324"},
               {-Limits::infinity(), 15, "-inf"},
               {Limits::quiet_NaN(), 15, "nan"},
               {-Limits::quiet_NaN(), 6, "-nan"}};
  // A decimal comma in the process's locale, where the machine has one, changes nothing.
  bool comma_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  for (const auto& c : cases) {
    EXPECT_EQ(platform::general_text(c.value, c.precision), c.text) << c.text;
  }
  if (comma_locale) {
    EXPECT_EQ(platform::general_text(99.9, 6), "99.9");
  }
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
