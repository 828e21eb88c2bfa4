// Maintenance: times when a server is expected to be down, so that its silence pages nobody.
// "maintenance_until" (a date-time) holds until that moment; "maintenance_window" lists weekly
// windows in the monitor's local time, such as "Sun 02:00-04:00", one that ends at or before
// its start running over midnight into the next day ("Sat 23:00-01:00"). A window is judged
// on the local wall clock at the server's own check, so a window on the night the clocks
// change is as long as the clock says: "Sun 02:00-04:00" is one hour long on the night the
// clocks skip from 02:00 to 03:00, and three hours on the night they go back. No Notes
// operation happens here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct WeeklyWindow {
  int day = 0;           // 0 Sunday to 6 Saturday
  int start_minute = 0;  // of the day, 0 to 1439
  int end_minute = 0;    // 1 to 1440; at or before start_minute: on the next day
};

// Reads "Day HH:MM-HH:MM" (day Sun, Mon, Tue, Wed, Thu, Fri or Sat, in any case; 24:00 as an
// end); nullopt for any other text.
std::optional<WeeklyWindow> parse_weekly_window(const std::string& text);

// Whether local time `local` lies in the window (its start included, its end not).
bool in_window(const WeeklyWindow& window, const std::tm& local);

// A server's maintenance as its document holds it.
struct MaintenanceItems {
  bool has_until = false;
  std::int64_t until_epoch_ms = 0;
  std::vector<std::string> windows;  // the texts of "maintenance_window"
};

// Why the server is in maintenance at `now_epoch_ms` ("maintenance until 2026-12-21T07:30:00Z",
// "maintenance window Sun 02:00-04:00"), or nullopt when it is not. A window text that cannot
// be read is passed over and said in `*problems`.
std::optional<std::string> maintenance_reason(const MaintenanceItems& items,
                                              std::int64_t now_epoch_ms,
                                              std::vector<std::string>* problems);
