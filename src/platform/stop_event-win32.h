// The event that the console's control handler sets on a stop: what pause_ms waits on.
#pragma once

namespace platform {

// A manual-reset event, made on first use and kept for the life of the process; StopSignals
// resets it. Never throws. (A HANDLE, as void* so this header needs no <windows.h>.)
void* stop_event();

}  // namespace platform
