// The read of a server document at its check, when the database cannot be read for a while:
// a database in PostgreSQL out of reach (restarted, its path cut), or a file that cannot be
// read for a moment. Such a read does not end the cycle: the servers after it are still
// checked, and what their checks cannot store is kept (UnstoredResults) and stored at their
// next check once the database is back.
//
// A document gone (kDocumentNotFound), malformed (kDatabaseDamaged) or of a database replaced
// is no such failure: it is thrown as before.
#pragma once

#include "monitor/checks_ahead.h"
#include "monitor/server_check.h"
#include "notes/notes.h"

// Where the check of a server starts from.
enum class CheckBasis {
  kRead,       // the document as the database holds it now
  kReadAhead,  // the document as read ahead in this cycle (ahead.document)
  kUnstored,   // the document of its last check, whose results could not be stored
};

// Fills `document` with the document of `entry` and opens it. When the read fails because the
// database is out of reach (kDatabaseUnreachable), the check starts from what this run last
// read of the document: the one read ahead in this cycle (still open in `ahead`), else the one
// of its last check kept in `unstored` (taken out of it). When it has neither, or when the
// file cannot be read (kDatabaseIo: a database in a file stores nothing that it cannot read,
// so nothing is checked from memory), the read is tried again with backoff: a database's while
// this monitor may act (its lease), a file's for at most kFileReadWaitMs; past that the read's
// failure is thrown, as before. The first read of an outage that fails
// says so in one line on standard error; a read that goes through after it ends the outage.
// A read-ahead document that is not used is closed. Throws StoppedWhileWaiting when a key or
// a stop signal came while the read waited, and the Notes error of any other failing read.
CheckBasis read_for_check(LNDatabase& database, const LNVFEntry& entry, AheadCheck& ahead,
                          UnstoredResults* unstored, LNDocument& document);

// A document read ahead (checks_ahead.h) went through: an outage said is over.
void note_document_read();

// How long a read of a file is tried again, at most.
constexpr int kFileReadWaitMs = 10000;
