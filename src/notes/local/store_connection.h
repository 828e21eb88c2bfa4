// The connection that the layer's statements run on, whatever engine keeps the store: its
// prepared statements with values bound by position, the rows they give, and transactions
// (a savepoint when one is open already). The SQLite file's connection (sqlite_connection.h)
// and the PostgreSQL database's (postgres/store_connection.h) stand behind it.
//
// The statements' text is the layer's SQL that both engines take: `?` or `?N` for the values
// (the PostgreSQL connection reads them as `$N`), `INSERT ... ON CONFLICT ... DO UPDATE`.
// Every failure is the layer's status code (notes_errors.h), thrown as `unsigned long`, with
// the engine's message and the store's name as the detail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace notes_local {

class Statement {
 public:
  virtual ~Statement() = default;

  // Resets the statement and its bindings for another run: a value left unbound is NULL.
  virtual Statement& reset() = 0;
  virtual Statement& bind(int index, std::int64_t value) = 0;
  virtual Statement& bind(int index, std::string_view text) = 0;
  virtual Statement& bind_blob(int index, std::string_view bytes) = 0;
  virtual Statement& bind_double(int index, double value) = 0;
  virtual Statement& bind_null(int index) = 0;
  // Steps once: true when a row is ready, false when done. Throws on failure.
  virtual bool step() = 0;
  // The columns of the row ready; a text or blob stays valid until the next step or reset.
  virtual std::int64_t column_int(int index) const = 0;
  virtual std::string_view column_text(int index) const = 0;
  virtual std::string_view column_blob(int index) const = 0;
  virtual double column_double(int index) const = 0;
  virtual bool column_is_null(int index) const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The store's name as messages give it (a file's path, a database's name in notes.conf).
  const std::string& path() const { return name_; }
  // A number no other connection of this process has had: what was read through one
  // connection is never taken for what another one reads.
  std::uint64_t serial() const { return serial_; }
  // Transactions (and savepoints) of this connection that ended without their commit: what
  // they had written is gone again.
  std::uint64_t undone() const { return undone_; }

  // The prepared statement of `sql`, made on first use and kept for the connection's life.
  // `sql` must be a literal: the statements are found again by its address. The statement
  // comes back reset.
  virtual Statement& statement(const char* sql) = 0;
  // The rows that the latest INSERT, UPDATE or DELETE changed.
  virtual std::int64_t changes() = 0;
  // The count of other sessions' commits that this connection has seen: it moves when this
  // connection reads after another session's commit, and never for this connection's own
  // commits. Read inside a transaction, or while a statement of one moment (begin_moment)
  // holds its rows.
  virtual std::int64_t changed_elsewhere() = 0;

  // Ends every wait for a lock held by another session early, as its time-out would
  // (kDatabaseBusy), once `stop` answers true.
  virtual void set_busy_stop(std::function<bool()> stop) = 0;

  // Begins a transaction whose reads see one moment, when none is open: true when it began
  // one. Throws nothing.
  virtual bool begin_reads() = 0;
  // Ends the transaction of begin_reads, if it is still open. Throws nothing.
  virtual void end_reads() = 0;
  // Before a statement whose changed_elsewhere is read while it holds its rows: for an engine
  // whose statements outside a transaction do not each hold one moment with that count
  // (PostgreSQL's), the count is then of a moment no later than the statement's reads (a
  // read transaction, or the count read before). SQLite's do, and it does nothing. True when
  // it began a transaction, which end_reads ends.
  virtual bool begin_moment() { return false; }
  // True while a transaction is open on the connection: an engine may end one itself on some
  // failures (SQLite on a full disk), and the layer then ends what it had begun in it.
  virtual bool in_transaction() = 0;
  // The epoch that fences this connection's writes (a shared database's lease,
  // database_lease.h); 0 when none does (a file).
  virtual std::int64_t writer_epoch() const { return 0; }

 protected:
  explicit Connection(std::string name);

  // A transaction: true when one was open already, and this is a savepoint within it.
  // `immediate` takes the write lock at once (waiting up to the busy time-out).
  virtual bool begin_transaction(bool immediate) = 0;
  virtual void commit_transaction(bool nested) = 0;
  // Throws nothing: what the transaction wrote is gone, or the engine ended it itself.
  virtual void rollback_transaction(bool nested) = 0;

 private:
  friend class Transaction;
  std::string name_;
  std::uint64_t serial_;
  std::uint64_t undone_ = 0;
};

// A transaction that rolls back unless committed, on every way out. Inside a transaction
// already open on the connection (an administrator's write transaction) it is a savepoint:
// its commit keeps its writes for the outer transaction to commit, its rollback undoes only
// its own.
class Transaction {
 public:
  // `immediate` takes the write lock at once (waiting up to the busy time-out).
  Transaction(Connection& connection, bool immediate)
      : connection_(connection), nested_(connection.begin_transaction(immediate)) {}
  ~Transaction() {
    if (done_) return;
    ++connection_.undone_;
    connection_.rollback_transaction(nested_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    connection_.commit_transaction(nested_);
    done_ = true;
  }

 private:
  Connection& connection_;
  bool nested_ = false;
  bool done_ = false;
};

// Reads of one statement that see one moment, with changed_elsewhere of that moment: a
// transaction of its own on an engine that needs one (Connection::begin_moment).
class ReadMoment {
 public:
  explicit ReadMoment(Connection& connection)
      : connection_(connection), began_(connection.begin_moment()) {}
  ~ReadMoment() {
    if (began_) connection_.end_reads();
  }
  ReadMoment(const ReadMoment&) = delete;
  ReadMoment& operator=(const ReadMoment&) = delete;

 private:
  Connection& connection_;
  bool began_;
};

}  // namespace notes_local
