// Whole-file copies of the SQLite file's store, through SQLite's online backup: the backup to a
// new file, and the restore of a copy through a copy in memory.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "notes/local/session.h"
#include "notes/notes_errors.h"
#include "notes/local/sqlite_store.h"

namespace notes_local {
namespace {

// Runs SQLite's backup from `source` to `destination` to the end, waiting for locks held by
// other processes up to `busy_timeout_ms`. `once_locked`, when given, runs when the backup
// holds the destination's write lock and before any page is copied; it may change `source`
// through its own connection.
void copy_pages(sqlite3* destination, sqlite3* source, const std::string& path,
                int busy_timeout_ms, const std::function<void()>& once_locked = {}) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) fail_sqlite(destination, sqlite3_errcode(destination), path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  bool locked = !once_locked;
  int rc;
  try {
    while (true) {
      // A step of no pages takes the locks and copies nothing.
      rc = sqlite3_backup_step(backup, locked ? -1 : 0);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_OK && !locked) {
        locked = true;
        once_locked();
        continue;
      }
      bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    sqlite3_backup_finish(backup);  // ends the destination's transaction: nothing copied
    throw;
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail_sqlite(nullptr, rc, path);
  if (finished != SQLITE_OK) fail_sqlite(destination, finished, path);
}

}  // namespace

void SqliteStore::backup(Connection& source, const std::string& path) {
  platform::FileIdentity made = sqlite_format::make_exclusively(path);
  try {
    SqliteConnection copy(path, SqliteConnection::Mode::kReadWrite,
                    active_session().settings.busy_timeout_ms);
    copy_pages(copy.handle(), sqlite_connection(source).handle(), path, active_session().settings.busy_timeout_ms);
  } catch (unsigned long) {
    if (sqlite_format::remove_if_made(path, made)) {
      std::remove((path + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    throw;
  }
}

std::unique_ptr<Connection> SqliteStore::stage(Connection& connection) {
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  auto staged =
      std::make_unique<SqliteConnection>(":memory:", SqliteConnection::Mode::kCreate,
                                         busy_timeout_ms);
  copy_pages(staged->handle(), sqlite_connection(connection).handle(), path_, busy_timeout_ms);
  return staged;
}

// The copy goes in once the database's write lock is held, with its note-id sequence raised
// above every id the database has given: so no id comes back with the copy, not even one
// given by an add just before the restore.
std::int64_t SqliteStore::restore(Connection& live, Connection& staged,
                                  std::int64_t highest_known) {
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  std::int64_t highest = 0;
  copy_pages(sqlite_connection(live).handle(), sqlite_connection(staged).handle(), path_,
             busy_timeout_ms, [&] {
    check_same();  // with the write lock held
    sqlite_format::upgrade(sqlite_connection(staged));  // a copy of an earlier format goes in as the current one
    // What the file has given, read by a connection of its own: the restore's own holds the
    // lock. No other writer can commit until the restore is done.
    SqliteConnection reader(path_, SqliteConnection::Mode::kReadOnly, busy_timeout_ms);
    highest = std::max({given_note_ids(reader), highest_known, given_note_ids(staged)});
    raise_note_ids(staged, highest);
  });
  return highest;
}

}  // namespace notes_local
