/*
 * Refuses every string unread; why is written each time, so it must not be null.
 */
#include "notes/local/connection_string.h"

namespace notes_local {

bool check_connection_string(const std::string&, std::string* why) {
  *why = "the Windows build keeps its databases in files: no [databases] lines there";
  return false;
}

}  // namespace notes_local
