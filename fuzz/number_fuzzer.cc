// Feeds arbitrary bytes to the Notes layer's text_to_number. Beyond not crashing: it throws
// only kNotANumber; a number it gives is finite; and on short texts it agrees with a model
// of the accepted form (a regular expression) and with strtod in the "C" locale, which a
// fuzzer process never leaves.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "notes/notes.h"

namespace {

// Past this length the model is not run: std::regex recurses per character.
constexpr std::size_t kModelLength = 256;

const std::regex& number_form() {
  // The blanks are the bytes themselves: a bracket expression takes no escapes.
  static const std::regex form(
      "[ \t\r\n\v\f]*[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?[ \t\r\n\v\f]*",
      std::regex::extended);
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool accepted = true;
  double value = 0;
  try {
    value = text_to_number(LNString(text), kNoOptions);
  } catch (unsigned long code) {
    if (code != notes_error::kNotANumber) std::abort();
    accepted = false;
  }
  if (accepted && !std::isfinite(value)) std::abort();
  if (size > kModelLength) return 0;

  bool has_form = std::regex_match(text, number_form());
  if (!has_form) {
    if (accepted) std::abort();
    return 0;
  }
  errno = 0;
  double expected = std::strtod(text.c_str(), nullptr);
  bool overflow = errno == ERANGE && std::isinf(expected);
  if (accepted == overflow) std::abort();  // the form is refused only when too large
  if (!accepted) return 0;
  // Below the normal range strtod may round to a subnormal where the layer gives 0.
  if (std::isnormal(expected) || expected == 0) {
    if (value != expected) std::abort();
  } else if (value != expected && value != 0) {
    std::abort();
  }
  return 0;
}
