// How the statistic check writes numbers: on the console and in "stat_result".
#pragma once

#include <string>

// `value` in general notation with six significant digits, as "%g" writes it ("12", "99.9",
// "1e+06"), whatever the locale of the process.
std::string general_number_text(double value);

// The whole part of `value`, cut toward zero, in decimal digits with a minus sign when
// negative and no leading zeros ("97" for 97.8, "-2" for -2.5, "0" for -0.5). A value outside
// the signed 32-bit range keeps its whole part exactly ("5000000000"), never wrapped.
// Infinities and NaN, which have no whole part, are written "inf", "-inf" and "nan".
std::string integer_text(double value);
