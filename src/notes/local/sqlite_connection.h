// One SQLite connection to a database file, with its prepared statements. Every failure of
// SQLite becomes the layer's status code for it, with SQLite's message and the file as the
// detail.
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

namespace notes_local {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and its bindings for another run.
  Statement& reset();
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_double(int index, double value);
  Statement& bind_null(int index);
  // Steps once: true when a row is ready, false when done. Throws on failure.
  bool step();
  std::int64_t column_int(int index) const;
  std::string_view column_text(int index) const;
  std::string_view column_blob(int index) const;
  double column_double(int index) const;
  bool column_is_null(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  std::string path_;
};

class Connection {
 public:
  // kUnlockedReadOnly reads the file alone, without locks and without the write-ahead log and
  // its index: only right for a file that has no log to read and that no one writes to.
  enum class Mode { kReadWrite, kCreate, kReadOnly, kUnlockedReadOnly };
  // Opens an existing file (or creates it for kCreate) with the busy time-out. Nothing is
  // written to the file until `configure`; a read-only connection never writes to it.
  Connection(const std::string& path, Mode mode, int busy_timeout_ms);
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
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
  void set_busy_stop(std::function<bool()> stop);

  void exec(const char* sql);
  // Begins a transaction whose reads see one moment, when none is open: it takes no lock
  // until its first read, and holds the read lock from then to end_reads. True when it began
  // one. Throws nothing.
  bool begin_reads();
  // Ends the transaction of begin_reads, if it is still open. Throws nothing.
  void end_reads();
  std::int64_t last_insert_id() const;
  int changes() const;
  const std::string& path() const { return path_; }
  sqlite3* handle() { return db_; }
  // A number no other connection of this process has had: what was read through one
  // connection is never taken for what another one reads.
  std::uint64_t serial() const { return serial_; }
  // SQLite's count of the commits of other connections that this one has seen (PRAGMA
  // data_version): it moves when a transaction of this connection begins after another
  // connection's commit, and never for this connection's own commits. Read inside a
  // transaction (or while a statement runs), it costs no lock of its own.
  std::int64_t data_version();
  // Transactions (and savepoints) of this connection that ended without their commit: what
  // they had written is gone again.
  std::uint64_t undone() const { return undone_; }

  // The prepared statement of `sql`, made on first use and kept for the connection's life.
  // `sql` must be a literal: the statements are found again by its address. The statement
  // comes back reset.
  Statement& statement(const char* sql);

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
  std::uint64_t serial_;
  std::uint64_t undone_ = 0;
  friend class Transaction;
  std::unordered_map<const char*, std::unique_ptr<Statement>> statements_;
  std::unique_ptr<Checkpointer> checkpointer_;
};

// A transaction that rolls back unless committed, on every way out. Inside a transaction
// already open on the connection (an administrator's write transaction) it is a savepoint:
// its commit keeps its writes for the outer transaction to commit, its rollback undoes only
// its own.
class Transaction {
 public:
  // `immediate` takes the write lock at once (waiting up to the busy time-out).
  Transaction(Connection& connection, bool immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool nested_ = false;
  bool done_ = false;
};

// Throws the layer's code for SQLite's result `rc`.
[[noreturn]] void fail_sqlite(sqlite3* db, int rc, const std::string& path);

}  // namespace notes_local
