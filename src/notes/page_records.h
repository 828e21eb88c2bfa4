// Page records: what the monitor keeps in a database's store of each page (an agent run or a
// command file started for an alert or a recovery), so that a page decided is never lost by
// a monitor that dies before it runs it.
//
// A page is decided in the same transaction that stores its server document's alert memory
// (store_document_with_pages): its record is pending from then on. It runs after that commit
// and is then marked done, in the next store or by mark_pages_done. A monitor that starts
// runs the pending records of the monitors before it once more, with the same ids
// (pending_pages). So no page is lost, and a page runs twice only when a monitor dies after
// running it and before marking it, and then with the same id: a receiver that keeps the ids
// it has seen sees each page once.
//
// On the session's thread only, like every operation on a database (notes.h, "Threads").
// Failures throw as in notes.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_history.h"

struct PageRecord {
  std::string id;        // new_page_id(): what the receivers of the page keep
  std::int64_t decided_ms = 0;  // when the page was decided, milliseconds since 1970 (UTC)
  // The epoch of the monitor that decided it: 0 for a database in a file, which one monitor
  // at a time uses.
  std::int64_t epoch = 0;
  std::string server;
  bool recovery = false;  // the end of a problem, rather than its alert
  std::string agent;      // the agent run, if any ("(Server Alert)"); empty: none
  std::string command;    // the command file's whole line, if any; empty: none
  std::string message;    // "server", or the statistic's "NAME is VALUE"
  std::int64_t done_ms = 0;  // when it was marked done; 0: pending (recent_pages only)

  friend bool operator==(const PageRecord&, const PageRecord&) = default;
};

// A new page id: 32 lower-case hex digits of 128 random bits, unique across monitors,
// databases and copies of them. Never throws but std::bad_alloc.
std::string new_page_id();

// store_document, and in the same transaction records `pages` as pending and marks the
// records `done` as done (ids of no record are passed over): all of it or none of it is
// stored. Throws what store_document throws; kBadArgument for a page id already recorded.
void store_document_with_pages(LNDocument& document, const std::vector<PageRecord>& pages,
                               const std::vector<std::string>& done);

// How many of the records marked done are kept, so that the table never grows without
// bound: the newest `count`, and of them only those done within the last `for_ms`. Pending
// records are always kept.
struct DonePagesKept {
  std::int64_t count = 10000;
  std::int64_t for_ms = 30LL * 24 * 3600 * 1000;  // 30 days
};

// Marks the records `done` as done (ids of no record are passed over) and forgets the done
// records beyond `kept`, in one transaction. Throws kDatabaseBusy, kDatabaseFull,
// kDatabaseIo, kDatabaseReplaced.
void mark_pages_done(LNDatabase& database, const std::vector<std::string>& done,
                     DonePagesKept kept = DonePagesKept());

// The records not marked done, in the order they were decided. A database in the format
// before page records (opened read-only) has none.
std::vector<PageRecord> pending_pages(LNDatabase& database);

// How many records are kept: pending ones and done ones. For tests and sentrel-admin.
struct PageRecordCounts {
  std::int64_t pending = 0;
  std::int64_t done = 0;
};
PageRecordCounts page_record_counts(LNDatabase& database);

// The newest `limit` records of `server` (done or pending), newest first, through a history
// reader's own connection (notes_history.h): for any thread, as the reader is. A database in
// the format before page records has none. Throws the reader's codes.
std::vector<PageRecord> recent_pages(HistoryReader& reader, const std::string& server,
                                     std::int64_t limit);
