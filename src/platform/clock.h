// Time as the monitor needs it: a millisecond tick count and pauses that a stop cuts short.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds of the monotonic clock since an arbitrary start. Never throws.
std::int64_t monotonic_ms();

// Milliseconds of a monotonic clock, cut to 32 bits: it wraps after about 49.7 days, so
// differences must be taken in unsigned 32-bit arithmetic. Never throws.
std::uint32_t tick_count();

// Sleeps `ms` milliseconds, returning early as soon as a stop signal arrives (see
// stop_signals.h). Returns true when it ended because of a stop. Never throws.
bool pause_ms(std::uint32_t ms);

// `when` as the local time of the system's time zone. Never throws.
std::tm local_time(std::time_t when);

}  // namespace platform
