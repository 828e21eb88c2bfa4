// Winsock, which every socket call of the process needs started first.
#pragma once

#include <string>

namespace platform {

// Starts Winsock once for the process (later calls give the first one's outcome). False,
// with *why (when given) saying why, when it cannot start. Thread-safe.
bool start_winsock(std::string* why);

}  // namespace platform
