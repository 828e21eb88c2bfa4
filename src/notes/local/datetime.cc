// Date-times: the calendar arithmetic of LNDatetime and its ISO-8601 texts, in UTC.
#include <cstdio>

#include "notes/notes.h"

// ---- LNDatetime --------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day comes last and needs no case of its own:
  // 2024-02-29 is day 365 of year 2023.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the days before that month: 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, the leap day that ends the fourth
  // year, gives 1459 / 365 = 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down, where / rounds toward zero, so a moment before 1970 falls in the day that contains
// it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Takes exactly `count` digits, with no sign or space; `at` and `value` change only on success.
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
  // Stays within 0 to 86399999 even before 1970: -1 ms is day -1 with 86399999 left, written as
  // 1969-12-31T23:59:59.999Z.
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

bool LNDatetime::from_iso(std::string_view text, LNDatetime* out) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!read_digits(text, &at, 4, &year) || !expect(text, &at, '-') ||
      !read_digits(text, &at, 2, &month) || !expect(text, &at, '-') ||
      !read_digits(text, &at, 2, &day))
    return false;
  // February is given 29 days here, and the leap test below refuses the 29th in other years. The
  // month's range is tested first because it indexes this table.
  static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      (month == 2 && day == 29 && !leap))
    return false;
  std::int64_t offset_minutes = 0;
  // A date alone means midnight UTC; anything after it must be a whole time with seconds and a
  // zone.
  if (at < text.size()) {
    if (!expect(text, &at, 'T') || !read_digits(text, &at, 2, &hour) || !expect(text, &at, ':') ||
        !read_digits(text, &at, 2, &minute) || !expect(text, &at, ':') ||
        !read_digits(text, &at, 2, &second))
      return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    if (at < text.size() && text[at] == '.') {
      ++at;
      std::size_t first = at;
      // ".5" is 500 ms. From the fourth digit on the scale is 0, so further digits are accepted
      // but dropped: ".1239" is 123 ms.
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
      // Positive east of UTC and subtracted below: 08:30+01:00 becomes 07:30 UTC.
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
  static const std::int64_t kLast = days_from_civil(10000, 1, 1) * 86400000 - 1;
  if (ms < kFirst || ms > kLast) return false;
  *out = LNDatetime(ms);
  return true;
}
