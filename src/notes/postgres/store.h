// The store of a database kept in PostgreSQL (a name of notes.conf's [databases]): the same
// contract as the SQLite file's store (local/store.h), the layer's tables in one PostgreSQL
// database (docs/database.md).
//
// The schema: sentrel_meta (the format, and the store id: a random id made with the tables),
// sentrel_commits (one row counting every write transaction: the write lock, and how a
// connection tells the others' commits from its own), the sequence note_ids (never goes
// back: an id is never given twice), notes, items (names and values as bytea, so that the
// view's order is byte order and any text is kept as it is), views and agents. An open
// checks the tables and the format; a database that is not ours, or of another format, is
// refused and left untouched.
//
// The same-store guard: a database dropped and made again (or its tables made again) under
// a running monitor has another store id. Every write transaction reads the store id with
// its write lock (store_connection.h), and check_same compares it with the one opened.
//
// Between two opens (release, then open) the session is kept, idle, rather than ended and
// made again: the next open goes on with it, after the same checks of the tables, the format
// and the store id; a kept session that was lost meanwhile is made again there.
//
// Copies: backup writes the portable file (a SQLite file in the layer's format, made by the
// file store's own create), stage reads the database into such a file in memory, and
// restore puts a staged copy in place of the tables in one transaction.
#pragma once

#include <memory>
#include <string>

#include "notes/postgres/connection.h"

#include "notes/local/store.h"

namespace notes_postgres {

class Lease;
class StoreConnection;

class PostgresStore final : public notes_local::Store {
 public:
  // `name`: the database's name in notes.conf; `conninfo`: its libpq connection string
  // (checked when the settings were read: it holds no password).
  PostgresStore(std::string name, std::string conninfo);

  const std::string& name() const override { return name_; }
  void create() override;
  std::unique_ptr<notes_local::Connection> open(Mode mode,
                                                const std::function<bool()>& busy_stop) override;
  bool full_disk() const override { return false; }
  void check_same() const override;
  bool another_than_before() const override { return another_than_before_; }
  bool same_as(const Store& other) const override;
  std::int64_t give_note_id(notes_local::Connection& connection) override;
  std::int64_t given_note_ids(notes_local::Connection& connection) override;
  void raise_note_ids(notes_local::Connection& connection, std::int64_t highest) override;
  void release(notes_local::Connection& connection) override;
  void check(notes_local::Connection& connection) override;
  // Its one format holds the page records.
  bool keeps_pages(notes_local::Connection&) override { return true; }
  void backup(notes_local::Connection& source, const std::string& path) override;
  std::unique_ptr<notes_local::Connection> stage(notes_local::Connection& connection) override;
  std::int64_t restore(notes_local::Connection& live, notes_local::Connection& staged,
                       std::int64_t highest_known) override;
  // On a connection of its own; the lease fences the writes of every connection of the
  // store made from then on, and of the one open now.
  std::unique_ptr<DatabaseLease> lease(const std::string& holder, int lease_ms) override;

 private:
  // With `keep`, on the session kept by the last release when there is one of the same
  // bounds (*kept tells).
  std::unique_ptr<StoreConnection> connect(bool read_only, bool keep = false,
                                           bool* kept = nullptr);
  // The format's check: kNotADatabase unless the tables are ours, in our format.
  // Gives the store id.
  std::string check_format(StoreConnection& connection) const;
  [[noreturn]] void replaced() const;

  std::string name_;
  std::string conninfo_;
  std::string store_id_;  // of the latest open; empty before
  bool another_than_before_ = false;
  StoreConnection* opened_ = nullptr;  // the connection of the latest open, while it lives
  std::shared_ptr<const Lease> fence_;  // fences every write once a lease was taken
  int lease_ms_ = 0;                    // of that lease
  // The session the last release kept, and whether it was made with the lease's bounds.
  std::unique_ptr<Connection> kept_;
  bool kept_fenced_ = false;
};

}  // namespace notes_postgres
