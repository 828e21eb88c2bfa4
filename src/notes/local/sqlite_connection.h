// One SQLite connection to a database file, with its prepared statements: the file store's
// side of the layer's connection (store_connection.h). Every failure of SQLite becomes the
// layer's status code for it, with SQLite's message and the file as the detail.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "notes/local/checkpointer.h"
#include "notes/local/store_connection.h"

namespace notes_local {

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, const char* sql, const std::string& path);
  ~SqliteStatement() override;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& reset() override;
  SqliteStatement& bind(int index, std::int64_t value) override;
  SqliteStatement& bind(int index, std::string_view text) override;
  SqliteStatement& bind_blob(int index, std::string_view bytes) override;
  SqliteStatement& bind_double(int index, double value) override;
  SqliteStatement& bind_null(int index) override;
  bool step() override;
  std::int64_t column_int(int index) const override;
  std::string_view column_text(int index) const override;
  std::string_view column_blob(int index) const override;
  double column_double(int index) const override;
  bool column_is_null(int index) const override;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  std::string path_;
};

class SqliteConnection final : public Connection {
 public:
  // kUnlockedReadOnly reads the file alone, without locks and without the write-ahead log and
  // its index: only right for a file that has no log to read and that no one writes to.
  enum class Mode { kReadWrite, kCreate, kReadOnly, kUnlockedReadOnly };
  // Opens an existing file (or creates it for kCreate) with the busy time-out. Nothing is
  // written to the file until `configure`; a read-only connection never writes to it.
  SqliteConnection(const std::string& path, Mode mode, int busy_timeout_ms);
  // Sets WAL journalling and the sync level: done only once the file is known to be a Notes
  // database, so that opening some other file never changes it.
  void configure();
  // From now on the log's checkpoints are done beside this read-write connection, by a
  // connection of its own opened now to the same path, while it still names the file
  // `identity` that this connection opened (checkpointer.h).
  void start_checkpoints(const platform::FileIdentity& identity) {
    checkpointer_ = std::make_unique<Checkpointer>(db_, path_, identity);
  }
  // Waits for a checkpoint running beside this connection, and does no more of them: this
  // connection checkpoints itself again.
  void stop_checkpoints() { checkpointer_.reset(); }
  ~SqliteConnection() override;

  // A read-only connection that found no log (`-wal`) and no log index (`-shm`) beside the
  // file when it opened removes those that it made (SQLite's readers make them and leave
  // them) once it closes, when no other connection has the file open and the log is empty;
  // call it once the file is known to be one of ours. Throws nothing.
  void leave_no_log_behind() { leave_no_log_ = log_absent_at_open_; }

  // Ends every wait for a lock held by another process early, as its time-out would
  // (SQLITE_BUSY), once `stop` answers true; it is asked every 10 ms of the wait. With a stop
  // set, a read that meets a lock (a connection in exclusive locking mode holds the whole
  // file) waits past the busy time-out until the lock is free or the stop comes, and says so
  // once on standard error when it passes the time-out: the caller that set a stop (the
  // monitor) waits out a lock rather than ending on it. A wait for the write lock (a write
  // transaction's start) still ends at the time-out, for the caller to try again.
  void set_busy_stop(std::function<bool()> stop) override;

  void exec(const char* sql);
  // Begins a transaction whose reads see one moment, when none is open: it takes no lock
  // until its first read, and holds the read lock from then to end_reads. True when it began
  // one. Throws nothing.
  bool begin_reads() override;
  // Ends the transaction of begin_reads, if it is still open. Throws nothing.
  void end_reads() override;
  // True while a transaction is open on the connection (SQLite ends one itself on some
  // failures: a full disk).
  bool in_transaction() override { return sqlite3_get_autocommit(db_) == 0; }
  std::int64_t last_insert_id() const;
  std::int64_t changes() override;
  sqlite3* handle() { return db_; }
  // SQLite's count of the commits of other connections that this one has seen (PRAGMA
  // data_version): it moves when a transaction of this connection begins after another
  // connection's commit, and never for this connection's own commits. Read inside a
  // transaction (or while a statement runs), it costs no lock of its own.
  std::int64_t changed_elsewhere() override;

  SqliteStatement& statement(const char* sql) override;

 protected:
  bool begin_transaction(bool immediate) override;
  void commit_transaction(bool nested) override;
  void rollback_transaction(bool nested) override;

 private:
  static int on_busy(void* self, int count);

  std::string path_;
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
  bool log_absent_at_open_ = false;  // a read-only connection found no -wal and no -shm
  bool leave_no_log_ = false;
  std::function<bool()> busy_stop_;
  std::chrono::steady_clock::time_point busy_since_;
  bool taking_write_lock_ = false;  // a Transaction waits for the write lock
  bool busy_said_ = false;          // this wait of a read was said on standard error
  std::unordered_map<const char*, std::unique_ptr<SqliteStatement>> statements_;
  std::unique_ptr<Checkpointer> checkpointer_;
};

// Throws the layer's code for SQLite's result `rc`.
[[noreturn]] void fail_sqlite(sqlite3* db, int rc, const std::string& path);

}  // namespace notes_local
