#include "notes/local/sqlite_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "notes/local/session.h"
#include "notes/notes_errors.h"
#include "platform/files.h"

namespace notes_local {

void fail_sqlite(sqlite3* db, int rc, const std::string& path) {
  using namespace notes_error;
  unsigned long code = kDatabaseFailure;
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = kDatabaseBusy;
      break;
    case SQLITE_FULL:
      code = kDatabaseFull;
      break;
    case SQLITE_CORRUPT:
      code = kDatabaseDamaged;
      break;
    case SQLITE_NOTADB:
      code = kNotADatabase;
      break;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      code = kDatabaseIo;
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      code = kDatabaseReadOnly;
      break;
    default:
      break;
  }
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // SQLite reports a write that found no room as an I/O error (or a failure to open the log);
  // the system's error behind it tells a full disk from a broken one.
  int system_error = db ? sqlite3_system_errno(db) : 0;
  if (code != kDatabaseFull && platform::is_disk_full(system_error)) {
    code = kDatabaseFull;
    message += ": " + platform::system_error_words(system_error);
  }
  // A write past the file-size limit fails with EFBIG, which SQLite reports as an I/O error
  // without keeping the code: a file of the database that has grown up to the limit tells it.
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The file's one reference is an item's to its note: an item written to a note that is no
  // longer there.
  if (extended == SQLITE_CONSTRAINT_FOREIGNKEY) code = kDocumentNotFound;
  if (code == kDatabaseIo && (extended == SQLITE_IOERR_WRITE || extended == SQLITE_IOERR_TRUNCATE ||
                              extended == SQLITE_IOERR_SHMSIZE)) {
    std::string limit = platform::file_size_limit_reached(path);
    if (!limit.empty()) {
      code = kDatabaseFull;
      message += ": " + limit;
    }
  }
  fail(code, path + " (" + message + ")");
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql, const std::string& path) : db_(db), path_(path) {
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
  return *this;
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(statement_);
  fail_sqlite(db_, rc, path_);
}

SqliteStatement& SqliteStatement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(statement_, index, value);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
  return *this;
}

double SqliteStatement::column_double(int index) const {
  return sqlite3_column_double(statement_, index);
}

bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

std::int64_t SqliteStatement::column_int(int index) const {
  return sqlite3_column_int64(statement_, index);
}

std::string_view SqliteStatement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(statement_, index);
  int size = sqlite3_column_bytes(statement_, index);
  return text ? std::string_view(reinterpret_cast<const char*>(text), size) : std::string_view();
}

std::string_view SqliteStatement::column_blob(int index) const {
  const void* blob = sqlite3_column_blob(statement_, index);
  int size = sqlite3_column_bytes(statement_, index);
  return blob ? std::string_view(static_cast<const char*>(blob), size) : std::string_view();
}

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Removes the log and its index that a reader left beside the file at `path`, the way SQLite
// removes them itself: the last connection that closes a file, once it holds the file's
// exclusive lock (so no other connection has it open), checkpoints the log and removes both.
// Only a read-write connection may do so; it reads once (which opens the log) and closes, and
// since the log is empty the checkpoint writes nothing to the file. Without the right to
// write the file (SQLite opens it for reading only then, which removes nothing), or with the
// file in use, the files stay, as a reader leaves them.
void remove_reader_log(const std::string& path) {
  struct stat log;
  bool log_there = stat((path + "-wal").c_str(), &log) == 0;
  if (log_there && log.st_size != 0) return;  // another connection wrote to it meanwhile
  if (!log_there && !exists(path + "-shm")) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, Mode mode, int busy_timeout_ms)
    : Connection(path), path_(path) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  bool read_only = mode == Mode::kReadOnly || mode == Mode::kUnlockedReadOnly;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (mode == Mode::kCreate) flags |= SQLITE_OPEN_CREATE;
  std::string name = path_;
  if (mode == Mode::kReadOnly)
    log_absent_at_open_ = !exists(path_ + "-wal") && !exists(path_ + "-shm");
  if (mode == Mode::kUnlockedReadOnly) {
    // As a URI: the path's bytes that a URI gives meaning to are escaped.
    flags |= SQLITE_OPEN_URI;
    name = "file:";
    for (unsigned char c : path_) {
      if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        name += escaped;
      } else {
        name += static_cast<char>(c);
      }
    }
    name += "?immutable=1";
  }
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    fail(rc == SQLITE_CANTOPEN ? notes_error::kDatabaseIo : notes_error::kDatabaseFailure,
         path_ + " (" + message + ")");
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  busy_timeout_ms_ = busy_timeout_ms;
  sqlite3_extended_result_codes(db_, 1);
}

void SqliteConnection::set_busy_stop(std::function<bool()> stop) {
  busy_stop_ = std::move(stop);
  if (busy_stop_)
    sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
  else
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

int SqliteConnection::on_busy(void* self, int count) {
  auto* connection = static_cast<SqliteConnection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    connection->busy_since_ = now;
    connection->busy_said_ = false;
  }
  auto waited = now - connection->busy_since_;
  if (connection->busy_stop_()) {
    if (connection->busy_said_)
      std::cerr << connection->path_ << ": the database stayed busy (a lock held by another "
                << "process) for " << std::chrono::duration<double>(waited).count()
                << " s until the stop; the read waiting for it was given up" << std::endl;
    return 0;
  }
  if (waited >= std::chrono::milliseconds(connection->busy_timeout_ms_)) {
    if (connection->taking_write_lock_) return 0;
    if (!connection->busy_said_) {
      connection->busy_said_ = true;
      std::cerr << connection->path_ << ": the database is busy (a lock held by another "
                << "process) for " << connection->busy_timeout_ms_ / 1000.0
                << " s; reading waits until it is free (a key or a stop signal ends the wait)"
                << std::endl;
    }
  }
  sqlite3_sleep(10);
  return 1;
}

void SqliteConnection::configure() {
  // WAL lets readers and the monitor's writes go on side by side; NORMAL syncing in WAL
  // keeps every committed transaction whole through a crash of the process, and loses at
  // most the last ones on a power cut, never the file.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

SqliteConnection::~SqliteConnection() {
  checkpointer_.reset();
  statements_.clear();
  sqlite3_close_v2(db_);
  if (leave_no_log_) remove_reader_log(path_);
}

bool SqliteConnection::begin_reads() {
  // A deferred BEGIN takes no lock: the first read takes the read lock, and it stays until
  // the end.
  return sqlite3_get_autocommit(db_) &&
         sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SqliteConnection::end_reads() {
  if (sqlite3_get_autocommit(db_)) return;
  // Nothing was written: the end of a read transaction cannot lose anything.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail_sqlite(db_, rc, path_);
}

std::int64_t SqliteConnection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t SqliteConnection::changes() { return sqlite3_changes(db_); }

std::int64_t SqliteConnection::changed_elsewhere() {
  SqliteStatement& version = statement("PRAGMA data_version");
  version.step();
  std::int64_t value = version.column_int(0);
  version.reset();
  return value;
}

SqliteStatement& SqliteConnection::statement(const char* sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end())
    found = statements_.emplace(sql, std::make_unique<SqliteStatement>(db_, sql, path_)).first;
  return found->second->reset();
}

bool SqliteConnection::begin_transaction(bool immediate) {
  if (sqlite3_get_autocommit(db_) == 0) {
    statement("SAVEPOINT step").step();
    return true;
  }
  // The wait for the write lock ends at the busy time-out even with a stop set: the caller
  // tries again (and says how long it waited).
  taking_write_lock_ = immediate;
  try {
    statement(immediate ? "BEGIN IMMEDIATE" : "BEGIN").step();
  } catch (...) {
    taking_write_lock_ = false;
    throw;
  }
  taking_write_lock_ = false;
  return false;
}

void SqliteConnection::rollback_transaction(bool nested) {
  // SQLite may have ended the transaction itself on some failures (a full disk): then there
  // is nothing left to roll back.
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_exec(db_, nested ? "ROLLBACK TO step; RELEASE step" : "ROLLBACK", nullptr, nullptr,
               nullptr);
}

void SqliteConnection::commit_transaction(bool nested) {
  statement(nested ? "RELEASE step" : "COMMIT").step();
}

}  // namespace notes_local
