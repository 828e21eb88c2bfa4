/*
 * Turns window texts into a weekday and minutes of the day, and tests a moment against them.
 * maintenance_reason tries the fixed end time first, then converts the moment to local time once
 * and compares it with each window that can be read. Unreadable texts cost only themselves: they
 * add a problem line and the loop goes on.
 */
#include "alerts/maintenance.h"

#include <cctype>

#include "notes/notes.h"
#include "platform/clock.h"

namespace {

constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr int kMinutesPerDay = 24 * 60;

// "HH:MM" at `at`, 00:00 to 24:00.
bool read_clock(const std::string& text, std::size_t at, int* minute) {
  // The length is tested first, so the reads below stay inside the text.
  if (at + 5 > text.size() || text[at + 2] != ':') return false;
  for (std::size_t i : {at, at + 1, at + 3, at + 4})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  int hours = (text[at] - '0') * 10 + (text[at + 1] - '0');
  int minutes = (text[at + 3] - '0') * 10 + (text[at + 4] - '0');
  // 24:00 passes here as 1440 and 24:01 does not; the caller decides where 1440 may stand.
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return false;
  *minute = hours * 60 + minutes;
  return true;
}

}  // namespace

std::optional<WeeklyWindow> parse_weekly_window(const std::string& text) {
  // Exactly "Ddd HH:MM-HH:MM".
  if (text.size() != 15 || text[3] != ' ' || text[9] != '-') return std::nullopt;
  WeeklyWindow window;
  std::string day;
  for (int i = 0; i < 3; ++i)
    day += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  window.day = -1;
  for (int i = 0; i < 7; ++i)
    if (day == kDays[i]) window.day = i;
  if (window.day < 0) return std::nullopt;
  if (!read_clock(text, 4, &window.start_minute) || !read_clock(text, 10, &window.end_minute))
    return std::nullopt;
  if (window.start_minute == kMinutesPerDay) return std::nullopt;  // 24:00 is an end only
  // "Sat 22:00-00:00" becomes 1320 to 1440 and so stays within Saturday in in_window.
  if (window.end_minute == 0) window.end_minute = kMinutesPerDay;  // "-00:00": midnight after
  return window;
}

// "Sat 23:00-01:00" is 1380 to 60, so it runs over midnight: Sunday 00:30 is minute 30, below 60,
// and day 0 equals (6 + 1) % 7. Equal start and end last 24 hours.
bool in_window(const WeeklyWindow& window, const std::tm& local) {
  int minute = local.tm_hour * 60 + local.tm_min;
  int day = local.tm_wday;
  if (window.end_minute > window.start_minute)
    return day == window.day && minute >= window.start_minute && minute < window.end_minute;
  // Over midnight: the evening of its day, and the morning of the next.
  return (day == window.day && minute >= window.start_minute) ||
         (day == (window.day + 1) % 7 && minute < window.end_minute);
}

std::optional<std::string> maintenance_reason(const MaintenanceItems& items,
                                              std::int64_t now_epoch_ms,
                                              std::vector<std::string>* problems) {
  // While this holds, the windows are not read, so their faults are not said either.
  if (items.has_until && now_epoch_ms < items.until_epoch_ms)
    return "maintenance until " + LNDatetime(items.until_epoch_ms).to_iso();
  if (items.windows.empty()) return std::nullopt;
  std::time_t seconds = static_cast<std::time_t>(now_epoch_ms / 1000);
  std::tm local = platform::local_time(seconds);
  std::optional<std::string> reason;
  for (const std::string& text : items.windows) {
    if (text.empty()) continue;
    std::optional<WeeklyWindow> window = parse_weekly_window(text);
    if (!window) {
      problems->push_back("maintenance_window value \"" + text +
                          "\" is not a window such as \"Sun 02:00-04:00\"; ignored");
      continue;
    }
    // The first matching window gives the reason; the loop still runs on so that later unreadable
    // texts are said.
    if (!reason && in_window(*window, local)) reason = "maintenance window " + text;
  }
  return reason;
}
