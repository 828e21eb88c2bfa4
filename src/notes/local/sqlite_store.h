// The store of a database in one SQLite file in the layer's format (docs/database.md): the
// file format and its check (sqlite_format.cc), the open and the same-file guard, the
// checkpoints and the note-id sequence (sqlite_store.cc), and the whole-file copies
// (sqlite_copy.cc).
//
// The same-file guard: the store remembers the file it opened by its identity (device and
// inode; volume and file index on Windows). A file moved or copied over the path while the
// database is open must not be written: the connection's write-ahead log belongs to the file
// before it, and would damage it.
#pragma once

#include <string>

#include "notes/local/sqlite_connection.h"
#include "notes/local/store.h"
#include "platform/files.h"

namespace notes_local {

class SqliteStore : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  const std::string& name() const override { return path_; }
  void create() override;
  std::unique_ptr<Connection> open(Mode mode, const std::function<bool()>& busy_stop) override;
  bool full_disk() const override { return full_disk_; }
  void check_same() const override;
  bool another_than_before() const override { return another_than_before_; }
  bool same_as(const Store& other) const override;
  std::int64_t give_note_id(Connection& connection) override;
  std::int64_t given_note_ids(Connection& connection) override;
  void raise_note_ids(Connection& connection, std::int64_t highest) override;
  void release(Connection& connection) override;
  void check(Connection& connection) override;
  bool keeps_pages(Connection& connection) override;
  void backup(Connection& source, const std::string& path) override;
  std::unique_ptr<Connection> stage(Connection& connection) override;
  std::int64_t restore(Connection& live, Connection& staged, std::int64_t highest_known) override;

 private:
  std::unique_ptr<Connection> open_once(Mode mode, const std::function<bool()>& busy_stop);
  std::unique_ptr<SqliteConnection> connect(SqliteConnection::Mode mode,
                                            const std::function<bool()>& busy_stop);

  std::string path_;  // absolute path of the file
  // The file opened, by its identity: the path must still name it before each refresh and
  // each write, or the file was replaced under the connection.
  platform::FileIdentity identity_;
  bool opened_ = false;  // identity_ is that of a file opened
  bool writable_ = false;  // the latest open may write: read-write, and not on a full disk
  bool another_than_before_ = false;
  // The connection reads only, since the disk had no room to open the file for writing.
  bool full_disk_ = false;
};

// The connection of a SQLite store: what a SqliteStore's open and stage give.
inline SqliteConnection& sqlite_connection(Connection& connection) {
  return static_cast<SqliteConnection&>(connection);
}

// The layer's format in a SQLite file (sqlite_format.cc).
namespace sqlite_format {

// Whether the file at `path` begins with SQLite's header.
bool file_is_sqlite(const std::string& path);
// Checks that an open SQLite file holds the layer's tables and index in our format
// (kNotADatabase otherwise). It reads the schema and one row, so it costs the same at any
// size; damage elsewhere in the file is for check_integrity to find.
void check_format(Connection& connection);
// Makes the layer's tables, the format marker and the view "(servers)" in the empty file
// open on `connection`, in its transaction.
void make_tables(SqliteConnection& connection);
// Brings a file of an earlier format that check_format accepted to the current one, in one
// write transaction (waiting up to the busy time-out for the lock); a current one is left
// alone. Throws kDatabaseBusy, kDatabaseFull, kDatabaseIo.
void upgrade(SqliteConnection& connection);
// Fails with kDatabaseDamaged when SQLite finds the file damaged.
void check_integrity(Connection& connection, const std::string& path);
// At a first open, before any connection that could write a log back into the file: a log
// (`-wal`) beside the file with which the file reads as damaged (its tables or SQLite's quick
// check), while the file alone reads whole, is another database's. It is set aside as
// <path>-wal.not-of-this-database-<UTC time> (never removed), with one line on standard
// error, and true is returned. A log that leaves the file whole is the file's as far as can be
// told: an older log of the same database, or another's that happens to leave it whole, is
// replayed as SQLite would.
bool set_aside_foreign_log(const std::string& path, int busy_timeout_ms);

// Makes the file at `path` exclusively (a file or link of that name is never opened): of
// two calls at once, one makes the file and the other is refused with kDatabaseExists.
// Gives the file made, for remove_if_made.
platform::FileIdentity make_exclusively(const std::string& path);
// Removes the file at `path` if it is still the file `made`, so that a failing call removes
// only the file that it made itself; true when it did.
bool remove_if_made(const std::string& path, const platform::FileIdentity& made);

}  // namespace sqlite_format

}  // namespace notes_local
