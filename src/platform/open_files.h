// The limit of open files (descriptors) of the process, which bounds how many connections
// can be open at once.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit of open files towards `wanted` as far as the hard limit allows, and
// returns the limit then in force; 0 when there is none to speak of (no limit, or it cannot
// be read).
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

}  // namespace platform
