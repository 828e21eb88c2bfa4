// The layer's format in a SQLite file: its schema, the format marker, how a file is told to be
// one of ours, and how a new one is made.
#include <cstring>
#include <fstream>

#include "notes/local/session.h"
#include "notes/notes_errors.h"
#include "notes/local/sqlite_store.h"

namespace notes_local {

namespace {

// The format of a file made now. Format "1" files (before page records and the history) are
// still read, and are brought to this format by the first read-write open (upgrade).
constexpr const char* kFormat = "2";
constexpr const char* kFormatBeforePages = "1";

// The page records (page_records.h): one row a page, pending while done_ms is NULL. `seq`
// keeps the order they were decided in.
constexpr const char* kPagesSchema = R"sql(
CREATE TABLE pages(
  seq INTEGER PRIMARY KEY,
  page_id TEXT NOT NULL UNIQUE,
  decided_ms INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  server TEXT NOT NULL,
  recovery INTEGER NOT NULL,
  agent TEXT NOT NULL,
  command TEXT NOT NULL,
  message TEXT NOT NULL,
  done_ms INTEGER);
CREATE INDEX pages_pending ON pages(seq) WHERE done_ms IS NULL;
CREATE INDEX pages_done ON pages(done_ms) WHERE done_ms IS NOT NULL;
)sql";

// The history: raw results of the hours not rolled up yet (one row a check), raw results of
// the hours rolled up (one row a server and hour, the results packed), hourly rollups,
// events, and the names of the statistics, which the other tables give by number. Hours are
// hours since 1970; times are milliseconds since 1970. The packed hours (a kilobyte or more
// each) are in a table with rowids: a row of a table without rowids spills to overflow pages
// past about a quarter of a page.
constexpr const char* kHistorySchema = R"sql(
CREATE TABLE history_statistics(stat_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE history_recent(
  note_id INTEGER NOT NULL, at_ms INTEGER NOT NULL, status TEXT NOT NULL,
  response_ms INTEGER, statistics BLOB NOT NULL,
  PRIMARY KEY(note_id, at_ms)) WITHOUT ROWID;
CREATE TABLE history_raw(
  note_id INTEGER NOT NULL, hour INTEGER NOT NULL, results BLOB NOT NULL,
  UNIQUE(note_id, hour));
CREATE TABLE history_hourly(
  note_id INTEGER NOT NULL, hour INTEGER NOT NULL, checks INTEGER NOT NULL,
  answered INTEGER NOT NULL, covered_ms INTEGER NOT NULL, up_ms INTEGER NOT NULL,
  least_ms REAL NOT NULL, mean_ms REAL NOT NULL, greatest_ms REAL NOT NULL,
  statistics BLOB NOT NULL,
  PRIMARY KEY(note_id, hour)) WITHOUT ROWID;
CREATE INDEX history_hourly_age ON history_hourly(hour);
CREATE INDEX history_raw_age ON history_raw(hour);
CREATE TABLE history_events(
  note_id INTEGER NOT NULL, at_ms INTEGER NOT NULL, status TEXT NOT NULL,
  PRIMARY KEY(note_id, at_ms)) WITHOUT ROWID;
CREATE INDEX history_events_age ON history_events(at_ms);
)sql";

constexpr const char* kSchema = R"sql(
CREATE TABLE sentrel_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE notes(note_id INTEGER PRIMARY KEY AUTOINCREMENT);
CREATE TABLE items(
  note_id INTEGER NOT NULL REFERENCES notes(note_id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  first_text TEXT,
  value NOT NULL,
  PRIMARY KEY(note_id, name)) WITHOUT ROWID;
CREATE INDEX forms ON items(first_text, note_id) WHERE name = 'form';
CREATE TABLE views(name TEXT PRIMARY KEY, form TEXT NOT NULL, sort_item TEXT NOT NULL)
  WITHOUT ROWID;
CREATE TABLE agents(name TEXT PRIMARY KEY, program TEXT NOT NULL, arguments TEXT NOT NULL)
  WITHOUT ROWID;
INSERT INTO views VALUES('(servers)', 'server', 'server');
)sql";

}  // namespace

namespace sqlite_format {

bool file_is_sqlite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
}

namespace {

// The file's format marker; empty when it has none.
std::string format_of(Connection& connection) {
  Statement& format = connection.statement("SELECT value FROM sentrel_meta WHERE key = 'format'");
  std::string value = format.step() ? std::string(format.column_text(0)) : std::string();
  format.reset();
  return value;
}

}  // namespace

void check_format(Connection& connection) {
  Statement& tables = connection.statement(
      "SELECT count(*) FROM sqlite_schema WHERE (type = 'table' AND name IN "
      "('sentrel_meta', 'notes', 'items', 'views', 'agents')) OR (type = 'index' AND name = "
      "'forms')");
  tables.step();
  std::int64_t found = tables.column_int(0);
  tables.reset();
  if (found != 6)
    fail(notes_error::kNotADatabase, connection.path() + " (it lacks the Notes tables)");
  std::string format = format_of(connection);
  if (format == kFormatBeforePages) return;
  if (format != kFormat) fail(notes_error::kNotADatabase, connection.path() + " (unknown format)");
  Statement& pages = connection.statement(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'pages'");
  pages.step();
  found = pages.column_int(0);
  pages.reset();
  if (found != 1)
    fail(notes_error::kNotADatabase, connection.path() + " (it lacks the page records)");
  Statement& history = connection.statement(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('history_statistics', "
      "'history_recent', 'history_raw', 'history_hourly', 'history_events')");
  history.step();
  found = history.column_int(0);
  history.reset();
  if (found != 5)
    fail(notes_error::kNotADatabase, connection.path() + " (it lacks the history's tables)");
}

void upgrade(SqliteConnection& connection) {
  if (format_of(connection) == kFormat) return;
  // The write lock first, then the marker again: of two processes that open an old file at
  // once, the second finds it upgraded.
  Transaction transaction(connection, true);
  if (format_of(connection) != kFormatBeforePages) return;
  connection.exec(kPagesSchema);
  connection.exec(kHistorySchema);
  connection.statement("UPDATE sentrel_meta SET value = ? WHERE key = 'format'")
      .bind(1, std::string_view(kFormat))
      .step();
  transaction.commit();
}

void check_integrity(Connection& connection, const std::string& path) {
  auto& check = connection.statement("PRAGMA integrity_check(20)");
  std::string problems;
  while (check.step()) {
    std::string_view line = check.column_text(0);
    if (line == "ok") break;
    problems += (problems.empty() ? "" : "; ") + std::string(line);
  }
  check.reset();
  if (!problems.empty()) fail(notes_error::kDatabaseDamaged, path + " (" + problems + ")");
}

void make_tables(SqliteConnection& connection) {
  connection.exec(kSchema);
  connection.exec(kPagesSchema);
  connection.exec(kHistorySchema);
  connection.statement("INSERT INTO sentrel_meta VALUES('format', ?)")
      .bind(1, std::string_view(kFormat))
      .step();
}

platform::FileIdentity make_exclusively(const std::string& path) {
  platform::FileIdentity made;
  int error = 0;
  if (!platform::create_exclusive(path, &made, &error)) {
    if (error == EEXIST) fail(notes_error::kDatabaseExists, path);
    fail(notes_error::kDatabaseIo, path + " (" + platform::file_error_text(error) + ")");
  }
  return made;
}

bool remove_if_made(const std::string& path, const platform::FileIdentity& made) {
  platform::FileIdentity now;
  if (!platform::file_identity(path, &now) || now != made) return false;
  std::remove(path.c_str());
  return true;
}

}  // namespace sqlite_format

void SqliteStore::create() {
  platform::FileIdentity made = sqlite_format::make_exclusively(path_);
  try {
    SqliteConnection connection(path_, SqliteConnection::Mode::kReadWrite, 1000);
    Transaction transaction(connection, true);
    sqlite_format::make_tables(connection);
    transaction.commit();
    connection.configure();
  } catch (unsigned long) {
    sqlite_format::remove_if_made(path_, made);
    throw;
  }
}

bool SqliteStore::keeps_pages(Connection& connection) {
  Statement& table = connection.statement(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'pages'");
  bool found = table.step();
  table.reset();
  return found;
}

void SqliteStore::check(Connection& connection) {
  sqlite_format::check_integrity(connection, path_);
}

}  // namespace notes_local
