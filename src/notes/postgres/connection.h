// A connection to a PostgreSQL database through libpq, as the Notes layer uses it: every value
// a bound parameter, every statement bounded in time, a lost connection noticed, said once on
// standard error and made again (with backoff) at the next statement, and every failure a
// Notes error with libpq's message as its detail.
//
// Threads: a Connection, its Results and its Transaction belong to one thread at a time
// (libpq's rule for a PGconn); several connections may run on several threads at once.
#pragma once

#include <libpq-fe.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notes_postgres {

// The SQLSTATE that the lease's fence raises (lease.h); it fails the statement as
// kLeaseNotHeld.
inline constexpr const char* kFenceSqlstate = "SL001";

struct ConnectionOptions {
  // A libpq connection string: keywords ("service=sentrel", "host=/run/postgresql
  // dbname=sentrel") or a postgresql:// URI, multi-host with target_session_attrs included.
  std::string conninfo;
  // Names the database in messages and errors ("monitor.db"); the connection string is never
  // shown.
  std::string label;
  // The bound of a connect (shared out among the hosts of a multi-host string, each tried
  // on its own with its share, at least half a second) and of each statement: past it
  // the connection is dropped and the statement fails. The server also cancels a statement
  // or a lock wait that runs this long, and ends a session idle in a transaction for it.
  int timeout_ms = 5000;
  // How soon a dead TCP path must be noticed: libpq's tcp_user_timeout (unacknowledged data)
  // and keepalives (an idle connection) are set from it, over whatever the string says.
  // Unix sockets need neither.
  int dead_path_ms = 5000;
  // Reconnects after a failure wait 100 ms, then twice as long each time, up to this.
  int max_backoff_ms = 2000;
};

// One parameter of a statement, in PostgreSQL's text form; nullopt is SQL NULL.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::string text) : text_(std::move(text)) {}
  Param(std::string_view text) : text_(std::string(text)) {}
  Param(const char* text) : text_(std::string(text)) {}
  template <std::integral T>
  Param(T number) {
    if constexpr (std::same_as<T, bool>)
      text_ = number ? "true" : "false";
    else
      text_ = std::to_string(number);
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// The rows of a statement (text form). Cells are read by row and column from 0.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result, PQclear) {}
  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  // The cell as text ("" for NULL).
  std::string text(int row, int column) const;
  // The cell as a whole number; kDatabaseFailure when it is NULL or not one.
  std::int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;
  // The cell's bytes as they are, valid while the result lives (empty for NULL).
  std::string_view bytes(int row, int column) const;
  // The type of a column (PQftype: 20 bigint, 23 integer, 17 bytea, 25 text, ...).
  unsigned type(int column) const;
  // libpq's result itself (null for none).
  const PGresult* raw() const { return result_.get(); }
  // The number of rows a command changed (an UPDATE's count).
  std::int64_t affected() const;
  // The command's tag ("COMMIT", "ROLLBACK", "UPDATE 1").
  std::string command() const;

 private:
  std::shared_ptr<PGresult> result_;
};

class Connection {
 public:
  // Connects at the first statement (or connect()), not here: a monitor starts while its
  // database is down and connects when it can.
  explicit Connection(ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects unless connected. Throws kDatabaseUnreachable when the server cannot be reached
  // (or refuses the login) within timeout_ms, at once while the backoff after the last
  // failure runs.
  void connect();
  bool connected() const { return conn_ != nullptr; }
  // libpq's connection (null while not connected), for what it tells (PQtransactionStatus).
  const PGconn* raw() const { return conn_; }

  // Runs one statement ($1, $2, ... for the parameters) and gives its rows. Throws
  // kDatabaseUnreachable when the connection is lost or the statement outruns timeout_ms
  // (the connection is dropped then: it is made again at the next statement, and a
  // transaction open on it is gone); kDatabaseBusy for a lock or statement time-out, a
  // deadlock or a serialization failure; kDatabaseReadOnly on a read-only server;
  // kDatabaseFull for a full disk; kLeaseNotHeld for a fence that refused; kDatabaseFailure
  // for anything else. A failed statement inside a transaction leaves it aborted.
  Result exec(std::string_view sql, std::initializer_list<Param> params = {});
  // As exec, with the values in libpq's arrays: each value's bytes (null for SQL NULL), its
  // length, and its format (0: PostgreSQL's text form; 1: the bytes as they are, for a text
  // or a bytea). With `binary_rows` the cells come in binary form (Result::bytes).
  Result exec_values(const char* sql, int count, const char* const* values, const int* lengths,
                     const int* formats, bool binary_rows);
  // As exec_values, for a statement prepared once on each connection made: `name` names it
  // on the server, and it is prepared from `sql` when `*prepared_on` is not the connection's
  // generation (which it is set to then).
  Result exec_prepared(const char* name, const char* sql, std::uint64_t* prepared_on, int count,
                       const char* const* values, const int* lengths, const int* formats,
                       bool binary_rows);

  // Statements sent ahead in libpq's pipeline mode: each goes out now and is answered in
  // one round trip with the next statement that waits for its answer (exec, exec_values,
  // exec_prepared) or with sync(); that one then throws the failure of the first statement
  // of the batch that failed, the ones after it not run (a failure inside a transaction
  // leaves it aborted, as exec's does). Each gives its place in the batch, for answer().
  std::size_t send(std::string_view sql, std::initializer_list<Param> params = {});
  std::size_t send_values(const char* sql, int count, const char* const* values,
                          const int* lengths, const int* formats, bool binary_rows);
  std::size_t send_prepared(const char* name, const char* sql, std::uint64_t* prepared_on,
                            int count, const char* const* values, const int* lengths,
                            const int* formats, bool binary_rows);
  // The statements sent and not yet answered.
  std::size_t sent() const { return batch_.size(); }
  // Waits for the answers of the statements sent (nothing to do without one). Throws as
  // exec does, for the first of them that failed.
  void sync();
  // The rows of the statement at `index` of the last batch answered (empty for one that
  // failed or was not run).
  const Result& answer(std::size_t index) const;
  // True when the failure last thrown was that of a statement sent ahead, not of the one
  // waited for: a statement of an earlier step, whose caller had already gone on.
  bool failed_ahead() const { return failed_ahead_; }
  // The place in its batch of the statement whose failure was last thrown by a batch.
  std::size_t failed_at() const { return failed_at_; }
  // How many batches have been answered: a statement sent now is answered in the next one,
  // and answer() holds that one's answers only while this is one more than it was then.
  std::uint64_t batches_answered() const { return batches_answered_; }

  // The server's SQLSTATE of the last failed statement ("" after a lost connection).
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  const ConnectionOptions& options() const { return options_; }
  // How many times a connection was made: a new one means that any transaction or session
  // state of the last one is gone.
  std::uint64_t generation() const { return generation_; }

  // Drops the connection as a lost one would be (the next statement reconnects at once).
  void disconnect();
  // The value libpq connected with for `keyword` ("" when not connected or not set).
  std::string setting(const char* keyword) const;

 private:
  friend class Transaction;

  std::string connect_one(const char* const* keywords, const char* const* values,
                          std::int64_t deadline, int bound_ms, PGconn** made);
  [[noreturn]] void lost(const std::string& why);
  // Sends a request with `send` (a libpq PQsend* call) and waits for its one result.
  template <typename Send>
  Result send_and_wait(Send send);
  [[noreturn]] void fail_result(const PGresult* result);
  void check_transaction() const;
  // Enters pipeline mode for the first statement of a batch; `sent_ok` is the PQsend* call's
  // answer. Gives the statement's place.
  void start_batch();
  std::size_t sent_one(int sent_ok, std::uint64_t* prepared_on);
  // Waits for the whole batch; the answer of its last statement, which is the caller's own
  // from `own_from` on (a failure before it was sent ahead).
  Result finish_batch(std::size_t own_from);

  ConnectionOptions options_;
  PGconn* conn_ = nullptr;
  std::uint64_t generation_ = 0;
  // Set by a lost connection until one is made again: the first loss is said, and the
  // reconnect after it.
  bool lost_ = false;
  std::int64_t lost_at_ms_ = 0;
  std::int64_t next_attempt_ms_ = 0;
  int backoff_ms_ = 0;
  std::string last_failure_;
  // The generation on which the open Transaction began, 0 without one: a statement of a
  // transaction whose connection was lost must not run outside it on the next one.
  std::uint64_t transaction_generation_ = 0;
  std::string last_sqlstate_;
  // The statements sent ahead, each with the prepared statement's mark when it is a
  // prepare (cleared when it did not go in), and the answers of the last batch.
  struct Sent {
    std::uint64_t* prepared_on = nullptr;
  };
  std::vector<Sent> batch_;
  std::vector<Result> answers_;
  bool failed_ahead_ = false;
  std::size_t failed_at_ = 0;
  std::uint64_t batches_answered_ = 0;
};

// BEGIN now, ROLLBACK at the end of the scope unless committed.
class Transaction {
 public:
  // With `ahead` the BEGIN is sent ahead (Connection::send), to go out with the next
  // statement.
  explicit Transaction(Connection& connection, bool ahead = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return connection_.exec(sql, params);
  }
  // COMMIT. Throws kDatabaseFailure when the server rolled the transaction back instead (a
  // statement of it had failed, a fence among them), kDatabaseUnreachable when the connection
  // was lost before the answer (the outcome is then unknown).
  void commit();
  Connection& connection() { return connection_; }

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace notes_postgres
