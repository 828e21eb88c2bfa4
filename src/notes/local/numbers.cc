// Numbers: texts read as numbers, and the text of an item's values, in a form that never
// depends on the locale.
#include <charconv>
#include <cmath>

#include "notes/local/state.h"
#include "notes/notes.h"
#include "platform/number_format.h"

// ---- Numbers -----------------------------------------------------------------------------

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number in text[begin, end) if it has the form: sign? digits ('.' digits?)? or
// sign? '.' digits, then (e|E) sign? digits.
bool parse_number(const char* begin, const char* end, double* value) {
  const char* p = begin;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* mantissa = p;
  std::size_t digits = 0;
  while (p < end && is_digit(*p)) ++p, ++digits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p != end) return false;
  double magnitude = 0;
  auto result = std::from_chars(mantissa, end, magnitude, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large to hold is no number the monitor can compare.
    std::size_t e = std::string_view(mantissa, end - mantissa).find_first_of("eE");
    if (e == std::string_view::npos || mantissa[e + 1] != '-') return false;
    magnitude = 0;
  } else if (result.ec != std::errc() || result.ptr != end) {
    return false;
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

LNNumber text_to_number(const LNString& text, int /*options*/) {
  const char* begin = text.str().data();
  const char* end = begin + text.length();
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  double value = 0;
  if (!parse_number(begin, end, &value))
    notes_local::fail(notes_error::kNotANumber, "\"" + text.str() + "\"");
  return value;
}

namespace notes_local {

std::string number_text(double value) { return platform::general_text(value, 15); }

std::size_t value_count(const ItemValues& item) {
  switch (item.kind) {
    case ItemKind::kText:
      return item.texts.size();
    case ItemKind::kNumber:
      return item.numbers.size();
    case ItemKind::kDatetime:
      return item.datetimes.size();
  }
  return 0;
}

std::string value_text(const ItemValues& item, std::size_t index) {
  if (index >= value_count(item)) return std::string();
  switch (item.kind) {
    case ItemKind::kText:
      return item.texts[index];
    case ItemKind::kNumber:
      return number_text(item.numbers[index]);
    case ItemKind::kDatetime:
      return item.datetimes[index].to_iso();
  }
  return std::string();
}

}  // namespace notes_local
