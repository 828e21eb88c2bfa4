#include "platform/number_format.h"

#include <algorithm>
#include <charconv>

namespace platform {

std::string general_text(double value, int precision) {
  // The longest text of 17 significant digits: sign, digits, point and "e-308" fit in 32.
  char buffer[48];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                              std::clamp(precision, 1, 17));
  return std::string(buffer, result.ptr);
}

}  // namespace platform
