// Whole copies of the monitoring database: backup writes one, restore puts one back. Both
// are safe while a monitor runs on the database.
#pragma once

#include <string>
#include <vector>

#include "notes/notes_admin.h"

namespace admin {

// What a restore did: where the database as it was is kept, and its warnings.
struct Restored {
  std::string kept;  // the path of the copy of the database as it was before the restore
  std::size_t memory_kept = 0;  // documents that took back the alert memory they had
  std::vector<std::string> warnings;
};

// Whether a copy that holds no document of "(servers)" goes in: it leaves the monitor no
// server to check, which is rarely meant (a slip of a file name).
enum class EmptyCopy { kRefuse, kForce };

// Puts the copy `file` back into the database, as restore_database does, after keeping the
// database as it was in a new file beside it (<name>.before-restore-<UTC time>[-N].db), so
// that a restore of that file undoes it. All or nothing: when the database cannot be kept or
// the copy cannot go in, nothing is restored and no file is left. A copy without documents of
// "(servers)" is refused (AdminError) unless forced; the warnings are of such a copy and of
// one with fewer agents than the database held.
//
// The monitor's alert memory (checked_cycles, failed_checks, server_alert_cycle,
// stat_alert_names, stat_alert_cycles) is not the copy's: each document of the same note id
// and server in both takes back the memory it had, in a write transaction after the restore,
// unless a running monitor checked it meanwhile (which then holds the memory itself). So an
// outage going on is not paged again, nor the end of one that ended announced again; every
// other item is the copy's.
Restored restore(LNDatabase& database, const std::string& file,
                 EmptyCopy empty = EmptyCopy::kRefuse);

// Writes a copy of the database to the new file `file`, as backup_database does; a file in
// a directory that does not exist is refused with that directory named.
void backup(LNDatabase& database, const std::string& file);

}  // namespace admin
