// Databases of the local layer: SQLite files in our format, found, made, opened, checked,
// copied and restored.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
// other processes up to `busy_timeout_ms`. `once_locked`, when given, runs when the backup
// holds the destination's write lock and before any page is copied; it may change `source`
// through its own connection.
void copy_pages(sqlite3* destination, sqlite3* source, const std::string& path,
                int busy_timeout_ms, const std::function<void()>& once_locked = {}) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) fail_sqlite(destination, sqlite3_errcode(destination), path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  bool locked = !once_locked;
  int rc;
  try {
    while (true) {
      // A step of no pages takes the locks and copies nothing.
      rc = sqlite3_backup_step(backup, locked ? -1 : 0);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_OK && !locked) {
        locked = true;
        once_locked();
        continue;
      }
      bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    sqlite3_backup_finish(backup);  // ends the destination's transaction: nothing copied
    throw;
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail_sqlite(nullptr, rc, path);
  if (finished != SQLITE_OK) fail_sqlite(destination, finished, path);
}

// A connection in `mode` to the file of `state`, checked to be in our format. A read-write
// connection that finds no room on the disk (it cannot make the log or its index) is made
// read-only instead, with state.full_disk set: reading goes on until there is room again.
std::unique_ptr<Connection> connect(DatabaseState& state, Connection::Mode mode) {
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  auto connection = std::make_unique<Connection>(state.path, mode, busy_timeout_ms);
  state.full_disk = false;
  try {
    check_format(*connection);
  } catch (unsigned long code) {
    if (code != notes_error::kDatabaseFull) throw;
    if (mode == Connection::Mode::kReadWrite) {
      connection.reset();
      connection = connect(state, Connection::Mode::kReadOnly);
      state.full_disk = true;
      return connection;
    }
    // A reader on a full disk cannot make the log's index; when there is no log to read, the
    // file alone is the whole database, and it can be read as it is.
    struct stat log;
    bool no_log = stat((state.path + "-wal").c_str(), &log) != 0 || log.st_size == 0;
    if (mode != Connection::Mode::kReadOnly || !no_log) throw;
    connection = std::make_unique<Connection>(state.path, Connection::Mode::kUnlockedReadOnly,
                                              busy_timeout_ms);
    check_format(*connection);
  }
  return connection;
}

// The highest note id the file has given: its sequence, or a note above it.
std::int64_t given_note_ids(Connection& connection) {
  Statement& given = connection.statement(
      "SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'notes'), 0), "
      "COALESCE((SELECT max(note_id) FROM notes), 0))");
  given.step();
  std::int64_t highest = given.column_int(0);
  given.reset();
  return highest;
}

// Makes the file's next note id come after `highest`: a document added later never gets an
// id that this database gave before. Its own transaction, or a savepoint in one open.
void raise_note_sequence(Connection& connection, std::int64_t highest) {
  Transaction transaction(connection, true);
  if (given_note_ids(connection) < highest) {
    connection.statement("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'notes'")
        .bind(1, highest)
        .step();
    if (connection.changes() == 0)
      connection.statement("INSERT INTO sqlite_sequence(name, seq) VALUES('notes', ?1)")
          .bind(1, highest)
          .step();
  }
  transaction.commit();
}

// The modified time of note `id` in the file; 0 when there is no such note.
std::int64_t stored_modified_ms(Connection& connection, std::int64_t id) {
  Statement& row = connection.statement("SELECT value FROM items WHERE note_id = ? AND name = ''");
  row.bind(1, id);
  std::int64_t modified = row.step() ? row.column_int(0) : 0;
  row.reset();
  return modified;
}

// Opens the file of `state`: that it is a regular SQLite file, holds our tables in our
// format (the header and the schema, at the same small cost at any size), and gives note ids
// above every id this process knew the database to have given. Sets the file's identity.
// Returns the highest note id the file itself had given.
std::int64_t open_file(DatabaseState& state, Connection::Mode mode) {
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
  if (state.busy_stop) connection->set_busy_stop(state.busy_stop);
  state.identity = identity;
  check_same_file(state);  // the file checked is the file of the identity above
  bool writable = mode == Connection::Mode::kReadWrite && !state.full_disk;
  if (writable) {
    connection->configure();
    connection->start_checkpoints(state.identity);
  }
  std::int64_t given = given_note_ids(*connection);
  if (given < state.highest_note_id && writable) {
    try {
      raise_note_sequence(*connection, state.highest_note_id);
    } catch (unsigned long) {
      // A lock or a full disk: tried again at the next open; the file is read as it is.
    }
  }
  state.highest_note_id = std::max(state.highest_note_id, given);
  state.connection = std::move(connection);
  return given;
}

// Opens the file again after release_database_file, and tells whether it is still the file
// that was let go: another file (device and inode), or an earlier copy of it (fewer note ids
// given, or the note last stored older than that store) sets changed_since_release.
void reopen_file(DatabaseState& state) {
  platform::FileIdentity identity = state.identity;
  std::int64_t highest = state.highest_note_id;
  std::int64_t given = open_file(
      state, state.read_only ? Connection::Mode::kReadOnly : Connection::Mode::kReadWrite);
  bool earlier = given < highest;
  if (!earlier && state.last_stored_note != 0) {
    std::int64_t modified = stored_modified_ms(*state.connection, state.last_stored_note);
    earlier = modified != 0 && modified < state.last_stored_ms;
  }
  if (identity != state.identity || earlier)
    state.changed_since_release = true;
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
  if (database.connection) return *database.connection;
  if (!database.open) fail(notes_error::kDatabaseNotOpen, database.path);
  reopen_file(database);
  return *database.connection;
}

Connection& writable_connection_of(DatabaseState& database) {
  Connection& connection = connection_of(database);
  if (database.full_disk)
    fail(notes_error::kDatabaseFull,
         database.path + " (open for reading only: there was no room to open it for writing)");
  return connection;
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
  auto& state = object(database);
  if (state.open) return;
  notes_local::open_file(state, notes_local::Connection::Mode::kReadWrite);
  state.open = true;
  state.read_only = false;
}

void open_database_read_only(LNDatabase& database) {
  auto& state = object(database);
  if (state.open) return;
  notes_local::open_file(state, notes_local::Connection::Mode::kReadOnly);
  state.open = true;
  state.read_only = true;
}

void release_database_file(LNDatabase& database) {
  auto& state = object(database);
  if (!state.connection) return;
  if (state.write) notes_local::fail(notes_error::kBadArgument, "a write transaction is open");
  sqlite3* db = state.connection->handle();
  // The log goes into the file now, without waiting: a lock held by another process (a long
  // import) must not hold the monitor up. What cannot be checkpointed now stays in the log,
  // which is whole, and goes in at a later release or by whoever closes the file last.
  state.connection->stop_checkpoints();
  if (!state.read_only && !state.full_disk) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  state.connection.reset();  // the last connection of the file removes the log and its index
}

void set_busy_stop(LNDatabase& database, std::function<bool()> stop) {
  auto& state = object(database);
  state.busy_stop = std::move(stop);
  if (state.connection) state.connection->set_busy_stop(state.busy_stop);
}

std::int64_t database_version(LNDatabase& database) {
  notes_local::Connection& connection = notes_local::connection_of(object(database));
  notes_local::Statement& version = connection.statement("PRAGMA data_version");
  version.step();
  std::int64_t value = version.column_int(0);
  version.reset();
  return value;
}

bool database_file_changed(LNDatabase& database) {
  auto& state = object(database);
  bool changed = state.changed_since_release;
  state.changed_since_release = false;
  return changed;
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
  notes_local::Connection& live = notes_local::writable_connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is open");
  int busy_timeout_ms = notes_local::active_session().settings.busy_timeout_ms;
  LNDatabase copy;
  find_database(file, "", copy);
  open_database_read_only(copy);
  auto& copy_state = object(copy);
  if (copy_state.identity == state.identity)
    fail(notes_error::kBadArgument, copy_state.path + " is the database itself");
  check_database(copy);  // a damaged copy is refused before anything changes
  // The copy goes in through a copy in memory, whose note-id sequence is raised, once the
  // database's write lock is held, above every id the database has given: so no id comes
  // back with the copy, not even one given by an add just before the restore.
  notes_local::Connection staged(":memory:", notes_local::Connection::Mode::kCreate,
                                 busy_timeout_ms);
  notes_local::copy_pages(staged.handle(), copy_state.connection->handle(), copy_state.path,
                          busy_timeout_ms);
  close_database(copy);
  std::int64_t highest = 0;
  notes_local::check_same_file(state);
  state.file_written = ++state.own_writes;  // no document read before holds what it holds
  notes_local::copy_pages(live.handle(), staged.handle(), state.path, busy_timeout_ms, [&] {
    notes_local::check_same_file(state);  // with the write lock held
    // What the file has given, read by a connection of its own: the restore's own holds the
    // lock. No other writer can commit until the restore is done.
    notes_local::Connection reader(state.path, notes_local::Connection::Mode::kReadOnly,
                                   busy_timeout_ms);
    highest = std::max({notes_local::given_note_ids(reader), state.highest_note_id,
                        notes_local::given_note_ids(staged)});
    notes_local::raise_note_sequence(staged, highest);
  });
  state.highest_note_id = highest;
}

bool database_is_open(const LNDatabase& database) {
  return !database.is_null() && Access::state(database)->open;
}

void close_database(LNDatabase& database) {
  if (database.is_null()) return;
  auto& state = *Access::state(database);
  state.write.reset();
  state.connection.reset();
  state.open = false;
}

WriteTransaction::WriteTransaction(LNDatabase& database) : database_(database) {
  auto& state = object(database_);
  notes_local::Connection& connection = notes_local::writable_connection_of(state);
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
