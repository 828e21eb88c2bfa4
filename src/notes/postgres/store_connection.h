// The PostgreSQL database's side of the layer's connection (local/store_connection.h), on
// the libpq connection (connection.h).
//
// Statements: the layer's `?` and `?N` become `$N`; a text or a blob is sent as its bytes, a
// number in text form, and rows come in binary form, so a bytea or a text cell is read as it
// is, without a copy.
//
// Transactions: a write transaction takes the write lock at once by updating the store's one
// row of sentrel_commits, which counts the commits of every writer: the lock holds the other
// writers off until the end (as the file's write lock does), and the count tells this
// connection's own commits from the others' (changed_elsewhere). A lock held by another
// session is waited for in short lock waits up to busy_timeout_ms, ended early by the busy
// stop. A read transaction (begin_reads) reads one snapshot (REPEATABLE READ).
//
// Round trips: whatever needs no answer now goes out ahead in libpq's pipeline mode
// (Connection::send) and is answered with the next statement that waits: a transaction's
// BEGIN, with the write lock and the fence after it; a savepoint and its release; within a
// write transaction, every INSERT, UPDATE or DELETE that gives no rows (its count of changed
// rows waits only when changes() asks for it); and the commit count a read moment begins
// with. A statement sent ahead that fails fails the one that waits. A savepoint's release
// waits for what was sent ahead within it, so that its failures are its own and it is rolled
// back alone, as when each statement waited; should a statement sent before the savepoint
// open now fail all the same (one the caller took for done), the whole transaction is rolled
// back there, in_transaction() turns false, and a group of stores then stores each document
// on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "notes/local/store_connection.h"
#include "notes/postgres/connection.h"

namespace notes_postgres {

class Lease;
class StoreConnection;

class StoreStatement final : public notes_local::Statement {
 public:
  StoreStatement(StoreConnection& connection, const char* sql);

  StoreStatement& reset() override;
  StoreStatement& bind(int index, std::int64_t value) override;
  StoreStatement& bind(int index, std::string_view text) override;
  StoreStatement& bind_blob(int index, std::string_view bytes) override;
  StoreStatement& bind_double(int index, double value) override;
  StoreStatement& bind_null(int index) override;
  bool step() override;
  std::int64_t column_int(int index) const override;
  std::string_view column_text(int index) const override;
  std::string_view column_blob(int index) const override;
  double column_double(int index) const override;
  bool column_is_null(int index) const override;

  // The statement's text as PostgreSQL takes it ($N for each value).
  const std::string& text() const { return text_; }

 private:
  void check_index(int index) const;
  // An INSERT, UPDATE or DELETE without RETURNING: sent ahead inside a write transaction.
  bool sends_ahead_ = false;

  StoreConnection& connection_;
  std::string text_;
  std::string name_;                 // the prepared statement's name on the server
  std::uint64_t prepared_on_ = 0;    // the connection's generation it was prepared on
  std::vector<std::string> values_;  // each value's bytes, kept for the next run
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  Result result_;
  bool ran_ = false;
  int row_ = -1;
};

class StoreConnection final : public notes_local::Connection {
 public:
  // `name` names the database in messages; the connection string never shows.
  StoreConnection(const std::string& name, ConnectionOptions options, int busy_timeout_ms,
                  bool read_only);
  // On a session kept from an earlier connection (give_up_session): its prepared statements
  // are let go first (sent ahead, with the first statement).
  StoreConnection(const std::string& name, std::unique_ptr<notes_postgres::Connection> session,
                  int busy_timeout_ms, bool read_only);
  // The session, for a later connection to go on with, when it is connected and idle (no
  // transaction open, nothing sent unanswered); null otherwise. The connection is not used
  // after it.
  std::unique_ptr<notes_postgres::Connection> give_up_session();

  StoreStatement& statement(const char* sql) override;
  std::int64_t changes() override;
  std::int64_t changed_elsewhere() override;
  void set_busy_stop(std::function<bool()> stop) override { busy_stop_ = std::move(stop); }
  bool begin_reads() override;
  void end_reads() override;
  // Reads the commit count now, before the statement, and gives nothing to end: the count
  // the statement's changed_elsewhere then gives is of a moment no later than its reads, so
  // a commit between the two only makes a document look changed (it is looked at again),
  // never unchanged.
  bool begin_moment() override;
  std::int64_t writer_epoch() const override;

  // The libpq connection, for the store's own statements.
  notes_postgres::Connection& pq() { return *pq_; }
  bool in_transaction() override { return transaction_ != nullptr; }
  // Inside a write transaction: the store id that its start read (the store's row of
  // sentrel_meta), for the check that the database is still the one opened.
  bool writing() const { return writing_; }
  // Every write transaction from then on calls the lease's fence with its write lock: it
  // fails (kLeaseNotHeld, nothing written) unless the lease is still held.
  void set_fence(std::shared_ptr<const class Lease> lease) { fence_ = std::move(lease); }
  const std::string& store_id_at_write() const { return store_id_at_write_; }

 protected:
  bool begin_transaction(bool immediate) override;
  void commit_transaction(bool nested) override;
  void rollback_transaction(bool nested) override;

 private:
  friend class StoreStatement;
  // Takes the write lock (the count's row) in the transaction open, waiting for it.
  void take_write_lock(bool fresh);
  void saw_count(std::int64_t count);
  // Runs `wait`, a statement that waits for what was sent ahead: should one of those have
  // failed, the transaction open is rolled back whole (abandon) before the failure goes on.
  template <typename Wait>
  auto waited(Wait wait) -> decltype(wait());
  void abandon();
  // Where a statement stands among those sent: the batch it is answered in (the batches
  // answered before it, plus one) and its place there.
  struct Place {
    std::uint64_t batch = 0;
    std::size_t at = 0;
  };
  // True when a statement at `place` was sent before the innermost savepoint open began.
  bool before_savepoint(Place place) const;
  // Whether statements sent since the innermost savepoint began are still unanswered.
  bool unanswered_in_savepoint() const;
  // Reads the commit count that begin_moment sent ahead, once it is answered.
  void take_moment_count();

  std::unique_ptr<notes_postgres::Connection> pq_;
  int busy_timeout_ms_;
  bool read_only_;
  std::function<bool()> busy_stop_;
  std::shared_ptr<const Lease> fence_;
  std::unordered_map<const char*, std::unique_ptr<StoreStatement>> statements_;
  std::unique_ptr<notes_postgres::Transaction> transaction_;
  int savepoints_ = 0;
  // Where each open savepoint began, the innermost last.
  std::vector<Place> savepoint_starts_;
  bool writing_ = false;
  int writing_from_ = 0;  // the savepoint depth at which the write lock was taken
  std::string store_id_at_write_;
  std::int64_t changes_ = 0;
  std::uint64_t statements_made_ = 0;
  // sentrel_commits' count as this connection last saw it, -1 before; and the commits of
  // others seen so far.
  std::int64_t seen_count_ = -1;
  std::int64_t others_ = 0;
  // Set by begin_moment until the next changed_elsewhere, which gives the count it read.
  bool moment_read_ = false;
  // The count begin_moment sent ahead: its place in the batch, and the batches answered
  // before it.
  bool moment_sent_ = false;
  std::size_t moment_at_ = 0;
  std::uint64_t moment_batch_ = 0;
  // The latest write sent ahead, whose count of changed rows changes() waits for.
  bool changes_sent_ = false;
  std::size_t changes_at_ = 0;
  std::uint64_t changes_batch_ = 0;
};

}  // namespace notes_postgres
