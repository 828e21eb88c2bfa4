/*
 * Answers come from Win32 calls, and a failed query falls back to 0 processors or to "localhost"
 * instead of an error.
 */
#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform/processors.h"

namespace platform {

int usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return std::popcount(static_cast<std::uintptr_t>(process));
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

std::string host_name() {
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof host;
  if (!GetComputerNameA(host, &size) || size == 0) return "localhost";
  // After success the size no longer counts the ending null.
  return std::string(host, size);
}

}  // namespace platform
