// The clock on every system; the monotonic clock and the pauses are each system's
// (clock-posix.cc, clock-win32.cc).
#include "platform/clock.h"

namespace platform {

std::uint32_t tick_count() { return static_cast<std::uint32_t>(monotonic_ms()); }

}  // namespace platform
