// Checks a connection string of notes.conf's [databases] section before anything connects.
#pragma once

#include <string>

namespace notes_local {

// True when `text` is a connection string that libpq accepts (keywords or a postgresql://
// URI) and that holds no password: passwords live in libpq's password and service files,
// never in notes.conf. Otherwise false with `*why` set; `why` never repeats the string, which
// may hold a secret. The Windows build keeps every database in a file and refuses them all.
bool check_connection_string(const std::string& text, std::string* why);

}  // namespace notes_local
