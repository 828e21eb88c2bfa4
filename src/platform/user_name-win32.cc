#include <windows.h>

#include "platform/user_name.h"

namespace platform {

std::string user_name() {
  // The account of the process's token, in the ANSI code page (UTF-8 by the manifest).
  char name[257];
  DWORD size = sizeof name;
  if (GetUserNameA(name, &size) && size > 1) return std::string(name, size - 1);
  return "unknown";
}

}  // namespace platform
