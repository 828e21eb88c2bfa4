// The console on every system; the terminal itself is each system's (console-posix.cc,
// console-win32.cc).
#include "platform/console.h"

namespace platform {

// Descriptor 0 is standard input on both systems (the C runtime's on Windows).
bool key_pressed() { return key_waiting(0); }

}  // namespace platform
