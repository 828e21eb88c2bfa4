// A database's history: what each check of a server found, and each change of a server's
// state, kept in the database's own store beside its documents, in tiers:
// - raw results, one for each check (its time, the status it left, the response time of a
//   server that answered, each statistic's value), for `history_raw_hours` of notes.conf;
// - hourly rollups of them (checks, checks answered, time up, the least, mean and greatest
//   response time, and each statistic's least, mean and greatest value), for `history_days`;
// - events, each change of a server's state with its time, for `history_days`; beside them
//   the holds, each page the monitor held back with its reason, one for each change of the
//   reason rather than one a cycle.
// `history = off` in notes.conf records nothing (what is kept still ages out). A server is
// known by the note id of its document, so that a renamed server keeps its history and a
// server removed and added again starts a new one.
//
// The monitor records on the session's thread, on its read-write database: a check recorded
// is written with the database's next store_document, in that store's transaction (so a check
// and the document it changed go into the file together), or by keep_history. keep_history,
// once a cycle, rolls up each hour that has ended and prunes what has aged out, in short
// transactions of their own, each a bounded batch, so that no store and no administrator's
// edit waits long for the write lock.
//
// Reading is for any thread: a HistoryReader opens a connection of its own, read-only, and
// serves one thread at a time. Times are milliseconds since 1970 (LNDatetime); spans are
// half-open, [from, to).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notes/notes.h"

struct PageRecord;

namespace notes_local {
class Connection;
class Store;
}  // namespace notes_local

// One statistic's value at a check.
struct HistoryValue {
  std::string name;
  double value = 0;
  friend bool operator==(const HistoryValue&, const HistoryValue&) = default;
};

// One check's result.
struct HistoryCheck {
  std::int64_t note_id = 0;
  LNDatetime at;                             // when the check began
  std::string status;                        // the server's "status" after the check
  std::optional<std::uint32_t> response_ms;  // of a server that answered
  std::vector<HistoryValue> statistics;
  friend bool operator==(const HistoryCheck&, const HistoryCheck&) = default;
};

// One statistic over an hour.
struct HistorySpread {
  std::string name;
  std::int64_t count = 0;
  double least = 0, mean = 0, greatest = 0;
};

// One hour of a server, rolled up (or, for an hour not rolled up yet, made from its results).
struct HistoryHour {
  LNDatetime start;  // the hour's first millisecond
  std::int64_t checks = 0;
  std::int64_t answered = 0;  // checks the server answered
  // The time the checks cover (each check's result holds until the next check, or the
  // hour's end, but no longer than twice the hour's mean gap between checks), and of it the
  // time the server answered.
  std::int64_t covered_ms = 0;
  std::int64_t up_ms = 0;
  // The response times of the checks answered; 0 when none was.
  double least_ms = 0, mean_ms = 0, greatest_ms = 0;
  std::vector<HistorySpread> statistics;
};

// A change of a server's state: from `at` on it was `status`.
struct HistoryEvent {
  LNDatetime at;
  std::string status;
  friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

// Whether notes.conf lets the monitor record history (`history`, on by default). Throws
// kSessionNotStarted.
bool history_recording();
// How long notes.conf keeps each tier: raw results (`history_raw_hours`) and rollups and
// events (`history_days`). Throws kSessionNotStarted.
struct HistoryTiers {
  int raw_hours = 48;
  int days = 400;
};
HistoryTiers history_tiers();

// Records a check of the open read-write database (nothing when recording is off): written
// with the next store_document of the database, in its transaction, or by keep_history. An
// event is written when the status differs from the server's latest event (or it has none).
// Never throws, but std::bad_alloc; what waits to be written is bounded (the oldest goes first
// when the database could not be written for long).
void record_check(LNDatabase& database, HistoryCheck check);
// Records the state of a server without a check (one that is not watched): an event when it
// changed, written as record_check's.
void record_state(LNDatabase& database, std::int64_t note_id, LNDatetime at,
                  const std::string& status);

// Records that a page of the server's check at `at` was held back, and why ("unreachable
// behind hub", "maintenance", ...): a hold event when the server's latest event is not the same
// hold, written as record_check's (after the check's own, when recorded after it).
void record_hold(LNDatabase& database, std::int64_t note_id, LNDatetime at,
                 const std::string& reason);

// What keep_history did.
struct HistoryUpkeep {
  std::int64_t written = 0;     // recorded checks written (those no store carried)
  std::int64_t rolled_up = 0;   // results rolled up into their hours
  std::int64_t pruned = 0;      // rows that had aged out, removed
  bool finished = false;        // nothing was left for later
  std::int64_t longest_ms = 0;  // the longest of its transactions
};
// Writes what is recorded and not yet written, rolls up the results of every hour that ended
// before `now`, and removes what has aged out by the settings, in transactions of a bounded
// batch each, for about `budget_ms` at most (what is left goes on at the next call). Throws
// the failures of the store (kDatabaseBusy, kDatabaseFull, kDatabaseIo, kDatabaseReadOnly);
// what a failed transaction would have done is done again by the next call.
HistoryUpkeep keep_history(LNDatabase& database, LNDatetime now, int budget_ms);

// Writes the checks straight into their tiers as recording them at their times and keeping
// the history since would have left them at `now`: rolled up for each hour that ended before
// `now` (within history_days), raw for the hours within history_raw_hours, with their events;
// one transaction. For filling a database with a long history at once (benchmarks, tests).
void fill_history(LNDatabase& database, const std::vector<HistoryCheck>& checks, LNDatetime now);

// Reads the history of a database through a read-only connection of its own: made and used
// on any thread while the session runs, by one thread at a time. A database in a format made
// before history was kept reads as an empty history. Throws the failures of an open.
class HistoryReader {
 public:
  // `path`: the database as database_path gives it, of a database this process has open.
  explicit HistoryReader(const std::string& path);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // The raw results of the server in [from, to), oldest first.
  std::vector<HistoryCheck> results(std::int64_t note_id, LNDatetime from, LNDatetime to);
  // The hours that begin in [from, to) and hold a check, oldest first: rolled up, or made
  // from the raw results of an hour not rolled up yet.
  std::vector<HistoryHour> hours(std::int64_t note_id, LNDatetime from, LNDatetime to);
  // The server's events in [from, to), oldest first, preceded by its latest event before
  // `from` when there is one (the state the span began in).
  std::vector<HistoryEvent> events(std::int64_t note_id, LNDatetime from, LNDatetime to);
  // The server's holds in [from, to), oldest first: `status` is the reason a page was held.
  std::vector<HistoryEvent> holds(std::int64_t note_id, LNDatetime from, LNDatetime to);

 private:
  friend std::vector<PageRecord> recent_pages(HistoryReader&, const std::string&, std::int64_t);
  std::unique_ptr<notes_local::Store> store_;
  std::unique_ptr<notes_local::Connection> connection_;
  bool kept_ = false;  // the store holds the history's tables
};
