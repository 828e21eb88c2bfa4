// Texts, date-times and numbers: the value operations of the layer. None of them depends on
// the locale.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "notes/local/state.h"
#include "notes/notes.h"
#include "platform/number_format.h"

// ---- LNString ----------------------------------------------------------------------------

LNString::LNString(const char* zero_ended) : text_(zero_ended ? zero_ended : "") {}

// A null pointer gives an empty text whatever the count; zero bytes inside the counted characters
// are kept.
LNString::LNString(const char* characters, std::size_t count)
    : text_(characters ? std::string(characters, count) : std::string()) {}

LNString LNString::from_integer(long long value) { return LNString(std::to_string(value)); }

LNString& LNString::append(const LNString& tail) {
  text_ += tail.text_;
  return *this;
}

// A miss leaves *position as it was, and a null position asks for the status alone. The start may
// equal the length, where an empty needle still matches.
unsigned long LNString::find(const LNString& needle, std::size_t start,
                             std::size_t* position) const {
  if (start > text_.size()) return notes_error::kTextNotFound;
  std::size_t found = text_.find(needle.text_, start);
  if (found == std::string::npos) return notes_error::kTextNotFound;
  if (position) *position = found;
  return 0;
}

LNString LNString::substring(std::size_t start, std::size_t count) const {
  if (start >= text_.size()) return LNString();
  // Taking the smaller of count and the remainder avoids the sum start + count, which could wrap:
  // "hello" from 2 with the largest count gives "llo".
  return LNString(text_.substr(start, std::min(count, text_.size() - start)));
}

// The reference points into this text's own storage, so use it before any change to the text's
// length. The position equal to the length is refused too, which keeps the closing zero out of
// reach.
char& LNString::writable_char(std::size_t position) {
  if (position >= text_.size()) notes_local::fail(notes_error::kTextPosition);
  return text_[position];
}

void LNString::copy_to(char* buffer, std::size_t size) const {
  if (buffer == nullptr || size == 0) return;
  // Cuts to leave room for the closing zero; size is at least 1 here, so the subtraction cannot
  // wrap.
  std::size_t length = std::min(text_.size(), size - 1);
  std::memcpy(buffer, text_.data(), length);
  buffer[length] = '\0';
}

int compare_text(const LNString& a, const LNString& b, int /*options*/) {
  return a.str().compare(b.str()) == 0 ? 0 : (a.str() < b.str() ? -1 : 1);
}

// ---- Numbers -----------------------------------------------------------------------------

namespace {

// Spelled out rather than taken from isspace, whose answer follows the locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number in text[begin, end) if it has the form: sign? digits ('.' digits?)? or
// sign? '.' digits, then (e|E) sign? digits.
bool parse_number(const char* begin, const char* end, double* value) {
  const char* p = begin;
  bool negative = false;
  // The sign is taken off here and applied at the end, because std::from_chars accepts no leading
  // plus.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* mantissa = p;
  std::size_t digits = 0;
  while (p < end && is_digit(*p)) ++p, ++digits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) ++p, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".25" pass while "." and
  // "+" fail.
  if (digits == 0) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    // An exponent mark must be followed by a digit, which refuses "1e" and "1e+". It also
    // guarantees a character after the mark for the range check below.
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p != end) return false;
  double magnitude = 0;
  // The form is checked beforehand because from_chars alone would take "inf" and "nan", or stop
  // early at "12abc" and report success for the 12.
  auto result = std::from_chars(mantissa, end, magnitude, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large to hold is no number the monitor can compare.
    std::size_t e = std::string_view(mantissa, end - mantissa).find_first_of("eE");
    // The sign of the exponent tells the two range errors apart: "1e-400" becomes 0, "1e999" is
    // refused.
    if (e == std::string_view::npos || mantissa[e + 1] != '-') return false;
    magnitude = 0;
  } else if (result.ec != std::errc() || result.ptr != end) {
    return false;
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

// Trims blanks at both ends, then requires the whole rest to be one number: " 97" gives 97, "1 2"
// fails. A text of blanks alone shrinks to nothing and throws kNotANumber like other bad text.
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

// An index past the last value gives an empty text instead of an error, so a caller who must tell
// that from an empty value has to ask value_count first.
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

// ---- LNDatetime --------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Division rounds toward zero in C++; the shift by 399 makes it round down for negative years,
  // which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The exact inverse of days_from_civil, with the same March-based year; a change to one needs the
// matching change to the other. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, thus
// 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out before dividing by 365; without that, the last days
  // of a long span would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down for negative values as well, so a time before 1970 gets the day it lies in: -1 ms is
// day -1 with 86399999 ms of that day, 1969-12-31T23:59:59.999Z.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Takes exactly count digits, with no sign or blank; *at and *value change on success alone.
bool read_digits(std::string_view text, std::size_t* at, std::size_t count, int* value) {
  if (*at + count > text.size()) return false;
  int result = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[*at + i];
    if (!is_digit(c)) return false;
    result = result * 10 + (c - '0');
  }
  *at += count;
  *value = result;
  return true;
}

bool expect(std::string_view text, std::size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

}  // namespace

std::string LNDatetime::to_iso() const {
  std::int64_t days = floor_div(epoch_ms_, 86400000);
  std::int64_t ms_of_day = epoch_ms_ - days * 86400000;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(year), month, day, static_cast<int>(ms_of_day / 3600000),
                static_cast<int>(ms_of_day / 60000 % 60), static_cast<int>(ms_of_day / 1000 % 60),
                static_cast<int>(ms_of_day % 1000));
  return buffer;
}

// Accepts a date alone, read as midnight UTC, or a date with a full time and a zone; a time
// without a zone is refused. *out is written at the very end, so a refused text leaves it alone.
bool LNDatetime::from_iso(std::string_view text, LNDatetime* out) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!read_digits(text, &at, 4, &year) || !expect(text, &at, '-') ||
      !read_digits(text, &at, 2, &month) || !expect(text, &at, '-') ||
      !read_digits(text, &at, 2, &day))
    return false;
  static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked first because it indexes the table; the table allows 29 days in February,
  // and the leap test then refuses them in other years.
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      (month == 2 && day == 29 && !leap))
    return false;
  std::int64_t offset_minutes = 0;
  if (at < text.size()) {
    if (!expect(text, &at, 'T') || !read_digits(text, &at, 2, &hour) || !expect(text, &at, ':') ||
        !read_digits(text, &at, 2, &minute) || !expect(text, &at, ':') ||
        !read_digits(text, &at, 2, &second))
      return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    if (at < text.size() && text[at] == '.') {
      ++at;
      std::size_t first = at;
      // The digits weigh 100, 10 and 1, then 0: ".5" is 500 ms, and ".1239" is 123 ms, its further
      // digits read but dropped.
      int scale = 100;
      while (at < text.size() && is_digit(text[at])) {
        millis += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
      if (at == first) return false;
    }
    if (at >= text.size()) return false;
    char zone = text[at++];
    if (zone == '+' || zone == '-') {
      int zone_hours = 0, zone_minutes = 0;
      if (!read_digits(text, &at, 2, &zone_hours) || !expect(text, &at, ':') ||
          !read_digits(text, &at, 2, &zone_minutes) || zone_hours > 23 || zone_minutes > 59)
        return false;
      // The offset is how far local time runs ahead of UTC, so it is subtracted below: 08:30+01:00
      // becomes 07:30Z.
      offset_minutes = (zone_hours * 60 + zone_minutes) * (zone == '+' ? 1 : -1);
    } else if (zone != 'Z') {
      return false;
    }
    if (at != text.size()) return false;
  }
  std::int64_t days = days_from_civil(year, month, day);
  std::int64_t ms =
      ((days * 24 + hour) * 60 + minute - offset_minutes) * 60000 + second * 1000 + millis;
  // A zone offset can carry a time past year 0000 or 9999 in UTC, which the four-digit text
  // of to_iso cannot write: such a time is refused rather than stored beyond reading back.
  static const std::int64_t kFirst = days_from_civil(0, 1, 1) * 86400000;
  // The last millisecond of year 9999.
  static const std::int64_t kLast = days_from_civil(10000, 1, 1) * 86400000 - 1;
  if (ms < kFirst || ms > kLast) return false;
  *out = LNDatetime(ms);
  return true;
}
