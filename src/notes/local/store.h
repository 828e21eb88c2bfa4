// Where a database's tables are kept: the seam between the layer's Notes semantics and the
// engine that stores them.
//
// The layer (database.cc, document.cc, view.cc, agent.cc) decides what a database means:
// documents and their items, the views' order, note ids never handed out twice (a store opened
// again whose ids lie below what this process saw is raised above them), stores that write only
// what changed, a lock waited out, a store replaced under a running monitor noticed. A Store
// gives it what depends on the engine: the format and its check, the open and the check that
// the store is still the one opened, the checkpoints, the integrity check, and the whole-store
// copies. A database is a SQLite file (sqlite_store.h), or a PostgreSQL database
// (postgres/store.h) when notes.conf's [databases] names it: both keep the same contract.
//
// The documents', views' and agents' statements run on the Connection that `open` gives
// (store_connection.h, the same for every engine): its Statement and Transaction say what
// each step throws.
//
// Threads: a Store belongs to one DatabaseState, and so to the session's thread (notes.h,
// "Threads"): every operation below is called on that thread only. What a store runs on
// threads of its own (the SQLite file's checkpoints) it starts and ends itself, within `open`
// and `release` and the connection's life.
//
// Failures are the layer's status codes (notes_errors.h), thrown as `unsigned long`, with the
// store's name and the engine's message as the detail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "notes/database_lease.h"

namespace notes_local {

class Connection;

class Store {
 public:
  // kReader: read-only, for a reader's connection of its own (HistoryReader) to a database
  // that this process has open through another Store, whose first open made the checks of a
  // first open (the SQLite file's log beside it): they are not made again for each reader.
  enum class Mode { kReadWrite, kReadOnly, kReader };

  virtual ~Store() = default;

  // The store's name as the layer's messages give it (the file's absolute path).
  virtual const std::string& name() const = 0;

  // Makes the store, empty, with the layer's tables, in the current format. Throws
  // kDatabaseExists when there is one of that name already (of two calls at once, one makes
  // it and the other is refused), kDatabaseIo, kDatabaseBusy, kDatabaseFull; a failing call
  // leaves nothing it made behind.
  virtual void create() = 0;

  // Opens the store in `mode`: checks that it exists (kDatabaseNotFound), that it is one of
  // ours in the format this build knows (kNotADatabase; such a store is left untouched), and
  // that it is still the store checked when the open ends (kDatabaseReplaced). Each wait for
  // a lock held elsewhere ends early when `busy_stop` (if set) answers true. A read-write open
  // that finds no room to write is made read-only instead, with full_disk() true. Also
  // kDatabaseIo, kDatabaseBusy, kDatabaseFull. Remembers which store it opened, for
  // check_same, another_than_before and same_as.
  virtual std::unique_ptr<Connection> open(Mode mode, const std::function<bool()>& busy_stop) = 0;
  // True when the latest open could open the store for reading only, since there was no room
  // to write; the next open tries to write again.
  virtual bool full_disk() const = 0;
  // Throws kDatabaseReplaced unless the name still names the store that the latest open
  // opened: nothing may be written to another store that took its name.
  virtual void check_same() const = 0;
  // True when the latest open opened another store than the open before it.
  virtual bool another_than_before() const = 0;
  // True when this store and `other`, both opened, are one store.
  virtual bool same_as(const Store& other) const = 0;

  // A new note, in the write transaction open on `connection`: its id, above every id the
  // store has given (a note removed never gives its id back). Throws kDatabaseFull,
  // kDatabaseIo.
  virtual std::int64_t give_note_id(Connection& connection) = 0;
  // The highest note id that the store has given, read through `connection`.
  virtual std::int64_t given_note_ids(Connection& connection) = 0;
  // Makes the store's next note id come after `highest`. Its own transaction, or a part of
  // the one open on `connection`. Throws kDatabaseBusy, kDatabaseFull.
  virtual void raise_note_ids(Connection& connection, std::int64_t highest) = 0;

  // Lets go of what the open connection holds beyond itself before the layer closes it: the
  // SQLite file's checkpoints stop, and its log goes into the file as far as it can without
  // waiting for another process's lock. Throws nothing.
  virtual void release(Connection& connection) = 0;

  // Throws kDatabaseDamaged when the engine finds the store damaged.
  virtual void check(Connection& connection) = 0;
  // True when the store holds the page records' table (page_records.h) and the history's
  // (notes_history.h), which came in one format: a file of the format before them, opened
  // read-only, holds neither (a read-write open brings it up to date).
  virtual bool keeps_pages(Connection& connection) = 0;

  // Writes a copy of one moment of the store, through `source`, to a new file at `path`
  // (never an existing one: kDatabaseExists), while others go on using the store. A failing
  // copy removes the file it made. Also kDatabaseIo, kDatabaseBusy, kDatabaseFull.
  virtual void backup(Connection& source, const std::string& path) = 0;
  // A copy in memory of the whole store, read through `connection`, for restore: the store
  // may be closed then. Throws kDatabaseBusy, kDatabaseIo, and std::bad_alloc.
  virtual std::unique_ptr<Connection> stage(Connection& connection) = 0;
  // Puts the staged copy in place of the store's contents, as one write through `live`, once
  // the store's write lock is held: with that lock it checks the store is still the one opened
  // (kDatabaseReplaced) and raises the copy's note ids above `highest_known` and every id the
  // store has given. Gives the highest note id the store has given now. Also kDatabaseBusy,
  // kDatabaseFull, kDatabaseIo.
  virtual std::int64_t restore(Connection& live, Connection& staged,
                               std::int64_t highest_known) = 0;
  // The lease of the store for the monitor `holder` (database_lease.h), which fences every
  // write of the store's connections from then on; null for a store without one (a file).
  virtual std::unique_ptr<DatabaseLease> lease(const std::string& /*holder*/, int /*lease_ms*/) {
    return nullptr;
  }
};

// The store of the database file at the absolute path `name`: the SQLite file's.
std::unique_ptr<Store> make_store(const std::string& name);
// The store of the database `name` of notes.conf's [databases], kept in PostgreSQL and
// reached with the libpq connection string `conninfo` (postgres/store.h). The Windows build
// keeps its databases in files only: it refuses the name (kBadArgument), with `where` (the
// settings file and line) in its message.
std::unique_ptr<Store> make_postgres_store(const std::string& name, const std::string& conninfo,
                                           const std::string& where);

}  // namespace notes_local
