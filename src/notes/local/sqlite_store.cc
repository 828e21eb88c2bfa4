// The SQLite file's store: its open (with the full disk's fallbacks), the same-file guard, the
// checkpoints' start and end, and the note-id sequence.
#include "notes/local/sqlite_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "notes/local/session.h"
#include "notes/notes_errors.h"

namespace notes_local {

std::unique_ptr<Store> make_store(const std::string& name) {
  return std::make_unique<SqliteStore>(name);
}

// A connection in `mode` to the file, checked to be in our format. A read-write connection
// that finds no room on the disk (it cannot make the log or its index) is made read-only
// instead, with full_disk_ set: reading goes on until there is room again.
std::unique_ptr<SqliteConnection> SqliteStore::connect(SqliteConnection::Mode mode,
                                                       const std::function<bool()>& busy_stop) {
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  auto connection = std::make_unique<SqliteConnection>(path_, mode, busy_timeout_ms);
  if (busy_stop) connection->set_busy_stop(busy_stop);  // the format's check reads already
  full_disk_ = false;
  try {
    sqlite_format::check_format(*connection);
  } catch (unsigned long code) {
    // A reader that cannot open or make the log's index: a full disk, or a directory it may
    // not write (read-only media, a copy in a directory of another user).
    bool no_log_index = mode == SqliteConnection::Mode::kReadOnly &&
                        (code == notes_error::kDatabaseIo || code == notes_error::kDatabaseReadOnly);
    if (code != notes_error::kDatabaseFull && !no_log_index) throw;
    if (mode == SqliteConnection::Mode::kReadWrite) {
      connection.reset();
      connection = connect(SqliteConnection::Mode::kReadOnly, busy_stop);
      full_disk_ = true;
      return connection;
    }
    // When there is no log to read, the file alone is the whole database (what is committed
    // goes to the log first, and into the file only by a checkpoint of that log), and it can
    // be read as it is, without locks. No one writes it meanwhile: a writer must make the log
    // beside it first, which the disk (full, read-only) refuses, or the directory refuses to
    // this process's rights (only a process with more rights, its owner or root, could then
    // begin a log during the read; such a read is checked as any, and a restore checks the
    // copy whole before it uses it).
    struct stat log;
    bool no_log = stat((path_ + "-wal").c_str(), &log) != 0 || log.st_size == 0;
    if (mode != SqliteConnection::Mode::kReadOnly || !no_log) throw;
    connection = std::make_unique<SqliteConnection>(path_, SqliteConnection::Mode::kUnlockedReadOnly,
                                              busy_timeout_ms);
    if (busy_stop) connection->set_busy_stop(busy_stop);
    sqlite_format::check_format(*connection);
  }
  if (mode == SqliteConnection::Mode::kReadOnly) {
    connection->leave_no_log_behind();
    return connection;
  }
  try {
    sqlite_format::upgrade(*connection);
  } catch (unsigned long code) {
    if (code != notes_error::kDatabaseFull) throw;
    connection.reset();
    connection = connect(SqliteConnection::Mode::kReadOnly, busy_stop);
    full_disk_ = true;
  }
  return connection;
}

// That the file is a regular SQLite file and holds our tables in our format (the header and
// the schema, at the same small cost at any size). Sets the file's identity. A file moved
// over the name while it was being opened (a restore, or a copy moved by hand, between two
// cycles) is opened again from the start: nothing was read or written of either yet, so the
// file now under the name is the one opened, and the caller judges it as any other.
std::unique_ptr<Connection> SqliteStore::open(Mode mode, const std::function<bool()>& busy_stop) {
  for (int tries = 1;; ++tries) {
    try {
      return open_once(mode, busy_stop);
    } catch (unsigned long code) {
      if (code != notes_error::kDatabaseReplaced || tries == 3) throw;
    }
  }
}

std::unique_ptr<Connection> SqliteStore::open_once(Mode mode,
                                                   const std::function<bool()>& busy_stop) {
  struct stat info;
  if (stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) fail(notes_error::kDatabaseNotFound, path_);
    fail(notes_error::kDatabaseIo, path_ + " (" + std::strerror(errno) + ")");
  }
  if (!S_ISREG(info.st_mode)) fail(notes_error::kNotADatabase, path_ + " (not a file)");
  platform::FileIdentity identity;
  int error = 0;
  if (!platform::file_identity(path_, &identity, &error)) {
    fail(notes_error::kDatabaseIo, path_ + " (" + platform::file_error_text(error) + ")");
  }
  if (!sqlite_format::file_is_sqlite(path_)) fail(notes_error::kNotADatabase, path_);
  if (!opened_ && mode != Mode::kReader)
    sqlite_format::set_aside_foreign_log(path_, active_session().settings.busy_timeout_ms);
  auto connection = connect(
      mode == Mode::kReadWrite ? SqliteConnection::Mode::kReadWrite : SqliteConnection::Mode::kReadOnly,
      busy_stop);
  platform::FileIdentity before = identity_;
  bool had = opened_;
  bool was_writable = writable_;
  identity_ = identity;
  opened_ = true;
  writable_ = false;
  try {
    check_same();  // the file checked is the file of the identity above
  } catch (unsigned long) {
    identity_ = before;
    opened_ = had;
    writable_ = was_writable;
    throw;
  }
  writable_ = mode == Mode::kReadWrite && !full_disk_;
  if (writable_) {
    connection->configure();
    connection->start_checkpoints(identity_);
  }
  another_than_before_ = had && before != identity_;
  return connection;
}

void SqliteStore::check_same() const {
  platform::FileIdentity now;
  if (platform::file_identity(path_, &now) && now == identity_) return;
  fail(notes_error::kDatabaseReplaced,
       path_ +
           " is no longer the file opened (another file was moved or copied over it, "
           "or it was removed); nothing was written to it. Put a copy back with "
           "sentrel-admin restore");
}

bool SqliteStore::same_as(const Store& other) const {
  auto* file = dynamic_cast<const SqliteStore*>(&other);
  return file && file->opened_ && opened_ && file->identity_ == identity_;
}

// The notes table's AUTOINCREMENT: SQLite's sequence never goes back.
std::int64_t SqliteStore::give_note_id(Connection& connection) {
  SqliteConnection& file = sqlite_connection(connection);
  file.statement("INSERT INTO notes DEFAULT VALUES").step();
  return file.last_insert_id();
}

// The file's sequence, or a note above it.
std::int64_t SqliteStore::given_note_ids(Connection& connection) {
  Statement& given = connection.statement(
      "SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'notes'), 0), "
      "COALESCE((SELECT max(note_id) FROM notes), 0))");
  given.step();
  std::int64_t highest = given.column_int(0);
  given.reset();
  return highest;
}

void SqliteStore::raise_note_ids(Connection& connection, std::int64_t highest) {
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

void SqliteStore::release(Connection& connection) {
  SqliteConnection& file = sqlite_connection(connection);
  sqlite3* db = file.handle();
  // The log goes into the file now, without waiting: a lock held by another process (a long
  // import) must not hold the monitor up. What cannot be checkpointed now stays in the log,
  // which is whole, and goes in at a later release or by whoever closes the file last.
  file.stop_checkpoints();
  if (writable_) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
}

}  // namespace notes_local
