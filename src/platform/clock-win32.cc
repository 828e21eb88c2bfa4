#include <windows.h>

#include "platform/clock.h"
#include "platform/stop_event-win32.h"
#include "platform/stop_signals.h"

namespace platform {

std::int64_t monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

bool pause_ms(std::uint32_t ms) {
  // The console's control handler sets the stop event, so a stop ends the wait at once; one
  // recorded before the pause is seen by the first check.
  const std::int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    if (stop_requested()) return true;
    std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    WaitForSingleObject(stop_event(), static_cast<DWORD>(left));
  }
}

}  // namespace platform
