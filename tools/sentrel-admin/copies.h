// Whole copies of the monitoring database: backup writes one, restore puts one back. Both
// are safe while a monitor runs on the database.
#pragma once

#include <string>
#include <vector>

#include "notes/notes_admin.h"

namespace admin {

// Puts the copy `file` back into the database, as restore_database does. Returns warnings of
// a copy that holds no document of "(servers)" or fewer agents than the database held.
std::vector<std::string> restore(LNDatabase& database, const std::string& file);

// Writes a copy of the database to the new file `file`, as backup_database does; a file in
// a directory that does not exist is refused with that directory named.
void backup(LNDatabase& database, const std::string& file);

}  // namespace admin
