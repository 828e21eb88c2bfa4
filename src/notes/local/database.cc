// Databases of the local layer: SQLite files in our format, found, made, opened, checked,
// copied and restored.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "notes/local/database_internal.h"

namespace notes_local {

DatabaseState::DatabaseState() = default;
DatabaseState::~DatabaseState() = default;

namespace {

constexpr const char* kFormat = "1";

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

bool file_is_sqlite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// Checks that an open SQLite file holds the layer's tables and index in our format. It reads
// the schema and one row, so it costs the same at any size; damage elsewhere in the file is
// for check_database to find.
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
  Statement& format = connection.statement("SELECT value FROM sentrel_meta WHERE key = 'format'");
  bool known = format.step() && format.column_text(0) == kFormat;
  format.reset();
  if (!known) fail(notes_error::kNotADatabase, connection.path() + " (unknown format)");
}

// Makes the file at `path` exclusively (a file or link of that name is never opened): of
// two calls at once, one makes the file and the other is refused with kDatabaseExists.
// Gives the file made, for remove_if_made.
platform::FileIdentity make_exclusively(const std::string& path) {
  platform::FileIdentity made;
  int error = 0;
  if (!platform::create_exclusive(path, &made, &error)) {
    if (error == EEXIST) fail(notes_error::kDatabaseExists, path);
    fail(notes_error::kDatabaseIo, path + " (" + platform::file_error_text(error) + ")");
  }
  return made;
}

// Removes the file at `path` if it is still the file `made`, so that a failing call removes
// only the file that it made itself; true when it did.
bool remove_if_made(const std::string& path, const platform::FileIdentity& made) {
  platform::FileIdentity now;
  if (!platform::file_identity(path, &now) || now != made) return false;
  std::remove(path.c_str());
  return true;
}

// Runs SQLite's backup from `source` to `destination` to the end, waiting for locks held by
// other processes up to `busy_timeout_ms`.
void copy_pages(sqlite3* destination, sqlite3* source, const std::string& path,
                int busy_timeout_ms) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) fail_sqlite(destination, sqlite3_errcode(destination), path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  int rc;
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail_sqlite(nullptr, rc, path);
  if (finished != SQLITE_OK) fail_sqlite(destination, finished, path);
}

// A connection in `mode` to the file of `state`, checked to be in our format.
std::unique_ptr<Connection> connect(const DatabaseState& state, Connection::Mode mode) {
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  auto connection = std::make_unique<Connection>(state.path, mode, busy_timeout_ms);
  try {
    check_format(*connection);
  } catch (unsigned long code) {
    // A reader on a full disk cannot make the log's index; when there is no log to read, the
    // file alone is the whole database, and it can be read as it is.
    struct stat log;
    bool no_log = stat((state.path + "-wal").c_str(), &log) != 0 || log.st_size == 0;
    if (mode != Connection::Mode::kReadOnly || code != notes_error::kDatabaseFull || !no_log) throw;
    connection = std::make_unique<Connection>(state.path, Connection::Mode::kUnlockedReadOnly,
                                              busy_timeout_ms);
    check_format(*connection);
  }
  return connection;
}

void open_file(DatabaseState& state, Connection::Mode mode) {
  if (state.connection) return;
  struct stat info;
  if (stat(state.path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) fail(notes_error::kDatabaseNotFound, state.path);
    fail(notes_error::kDatabaseIo, state.path + " (" + std::strerror(errno) + ")");
  }
  if (!S_ISREG(info.st_mode)) fail(notes_error::kNotADatabase, state.path + " (not a file)");
  platform::FileIdentity identity;
  int error = 0;
  if (!platform::file_identity(state.path, &identity, &error)) {
    fail(notes_error::kDatabaseIo, state.path + " (" + platform::file_error_text(error) + ")");
  }
  if (!file_is_sqlite(state.path)) fail(notes_error::kNotADatabase, state.path);
  auto connection = connect(state, mode);
  state.identity = identity;
  check_same_file(state);  // the file checked is the file of the identity above
  if (mode == Connection::Mode::kReadWrite) connection->configure();
  state.connection = std::move(connection);
}

// Fails with kDatabaseDamaged when SQLite finds the file damaged.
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

// Fails with kDatabaseDamaged when the values of an item are not in the layer's own encoding,
// which SQLite cannot judge.
void check_values(Connection& connection, const std::string& path) {
  auto& items =
      connection.statement("SELECT note_id, name, kind, value FROM items WHERE name <> ''");
  while (items.step()) {
    ItemValues item;
    if (!decode(items.column_int(2), items.column_blob(3), &item)) {
      std::string detail = path + ": item \"" + std::string(items.column_text(1)) + "\" of " +
                           note_text(items.column_int(0));
      items.reset();
      fail(notes_error::kDatabaseDamaged, detail);
    }
  }
}

}  // namespace

Connection& connection_of(DatabaseState& database) {
  if (!database.connection) fail(notes_error::kDatabaseNotOpen, database.path);
  return *database.connection;
}

void check_same_file(const DatabaseState& state) {
  platform::FileIdentity now;
  if (platform::file_identity(state.path, &now) && now == state.identity) return;
  fail(notes_error::kDatabaseReplaced,
       state.path +
           " is no longer the file opened (another file was moved or copied over it, "
           "or it was removed); nothing was written to it. Put a copy back with "
           "sentrel-admin restore");
}

}  // namespace notes_local

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

void find_database(const LNString& file, const LNString& server, LNDatabase& database) {
  if (!server.empty())
    fail(notes_error::kBadArgument, "server \"" + server.str() + "\": only local databases");
  if (file.empty()) fail(notes_error::kDatabaseNotFound, "the empty file name");
  auto state = std::make_shared<notes_local::DatabaseState>();
  state->path = notes_local::resolve_path(file.str());
  database = Access::make<LNDatabase>(std::move(state));
}

void open_database(LNDatabase& database) {
  notes_local::open_file(object(database), notes_local::Connection::Mode::kReadWrite);
}

void open_database_read_only(LNDatabase& database) {
  notes_local::open_file(object(database), notes_local::Connection::Mode::kReadOnly);
}

void check_database(LNDatabase& database) {
  auto& state = object(database);
  notes_local::Connection& connection = notes_local::connection_of(state);
  notes_local::check_integrity(connection, state.path);
  notes_local::check_values(connection, state.path);
}

void backup_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& source = notes_local::connection_of(state);
  std::string path = notes_local::resolve_path(file.str());
  platform::FileIdentity made = notes_local::make_exclusively(path);
  try {
    notes_local::Connection copy(path, notes_local::Connection::Mode::kReadWrite,
                                 notes_local::active_session().settings.busy_timeout_ms);
    notes_local::copy_pages(copy.handle(), source.handle(), path,
                            notes_local::active_session().settings.busy_timeout_ms);
  } catch (unsigned long) {
    if (notes_local::remove_if_made(path, made)) {
      std::remove((path + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    throw;
  }
}

void restore_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& live = notes_local::connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is open");
  LNDatabase copy;
  find_database(file, "", copy);
  auto& copy_state = object(copy);
  notes_local::open_file(copy_state, notes_local::Connection::Mode::kReadOnly);
  if (copy_state.identity == state.identity)
    fail(notes_error::kBadArgument, copy_state.path + " is the database itself");
  check_database(copy);  // a damaged copy is refused before anything changes
  notes_local::check_same_file(state);
  notes_local::copy_pages(live.handle(), copy_state.connection->handle(), state.path,
                          notes_local::active_session().settings.busy_timeout_ms);
  close_database(copy);
}

bool database_is_open(const LNDatabase& database) {
  return !database.is_null() && Access::state(database)->connection != nullptr;
}

void close_database(LNDatabase& database) {
  if (database.is_null()) return;
  auto& state = *Access::state(database);
  state.write.reset();
  state.connection.reset();
}

WriteTransaction::WriteTransaction(LNDatabase& database) : database_(database) {
  auto& state = object(database_);
  notes_local::Connection& connection = notes_local::connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is already open");
  auto write = std::make_unique<notes_local::Transaction>(connection, true);
  notes_local::check_same_file(state);
  state.write = std::move(write);
}

WriteTransaction::~WriteTransaction() {
  // Rolls back unless committed; the database may have been closed meanwhile, which ended it.
  if (!database_.is_null()) Access::state(database_)->write.reset();
}

void WriteTransaction::commit() {
  auto& state = object(database_);
  if (!state.write) fail(notes_error::kBadArgument, "the write transaction has ended");
  std::unique_ptr<notes_local::Transaction> write = std::move(state.write);
  write->commit();
}

void create_database(const LNString& file) {
  std::string path = notes_local::resolve_path(file.str());
  platform::FileIdentity made = notes_local::make_exclusively(path);
  try {
    notes_local::Connection connection(path, notes_local::Connection::Mode::kReadWrite, 1000);
    notes_local::Transaction transaction(connection, true);
    connection.exec(notes_local::kSchema);
    connection.statement("INSERT INTO sentrel_meta VALUES('format', ?)")
        .bind(1, std::string_view(notes_local::kFormat))
        .step();
    transaction.commit();
    connection.configure();
  } catch (unsigned long) {
    notes_local::remove_if_made(path, made);
    throw;
  }
}

std::string database_path(const LNDatabase& database) { return object(database).path; }
