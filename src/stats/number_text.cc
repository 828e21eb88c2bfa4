#include "stats/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/number_format.h"

std::string general_number_text(double value) { return platform::general_text(value, 6); }

std::string integer_text(double value) {
  // No whole part to write: the same text the statistic line shows, so the record still
  // tells what the server said instead of failing the check or recording a made-up number.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  double whole = std::trunc(value);
  if (whole >= INT32_MIN && whole <= INT32_MAX) {
    return std::to_string(static_cast<std::int32_t>(whole));
  }
  // Past the 32-bit range (a byte count of 5,000,000,000, say) the whole part is written in
  // full: a double this large is an integer already, and "%.0f" writes it exactly.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}
