// What the monitor says when the database file is not the one of the last cycle.
#pragma once

#include "notes/notes.h"

// Says on standard error, once at the cycle that first sees it, that the database changed
// since the last cycle: a restore by sentrel-admin (a new kept copy beside the database, the
// mark of every restore) is named as such, with the copy it kept; another file or an earlier
// copy put over the database otherwise (database_file_changed) has a line of its own. The
// kept copies seen are remembered for the run, per database path; the first cycle of a
// database only takes note of those already there.
void report_file_change(LNDatabase& database);
