// Databases of the local layer: found, made, opened, let go and opened again, checked,
// copied and restored, with the Notes semantics of each (note ids never handed out twice, a
// store replaced meanwhile noticed). What is the engine's is the store's (store.h).
#include <algorithm>

#include "notes/local/database_internal.h"
#include "notes/local/session.h"
#include "notes/local/store.h"

namespace notes_local {

DatabaseState::DatabaseState() = default;
DatabaseState::~DatabaseState() = default;

namespace {

// The modified time of note `id` in the file; 0 when there is no such note.
std::int64_t stored_modified_ms(Connection& connection, std::int64_t id) {
  Statement& row = connection.statement("SELECT value FROM items WHERE note_id = ? AND name = ''");
  row.bind(1, id);
  std::int64_t modified = row.step() ? row.column_int(0) : 0;
  row.reset();
  return modified;
}

// Opens the store of `state` (which checks that it is one of ours, in our format), and gives
// note ids above every id this process knew the database to have given. Returns the highest
// note id the store itself had given.
std::int64_t open_file(DatabaseState& state, Store::Mode mode) {
  auto connection = state.store->open(mode, state.busy_stop);
  bool writable = mode == Store::Mode::kReadWrite && !state.store->full_disk();
  std::int64_t given = state.store->given_note_ids(*connection);
  if (given < state.highest_note_id && writable) {
    try {
      state.store->raise_note_ids(*connection, state.highest_note_id);
    } catch (unsigned long) {
      // A lock or a full disk: tried again at the next open; the file is read as it is.
    }
  }
  state.highest_note_id = std::max(state.highest_note_id, given);
  state.connection = std::move(connection);
  return given;
}

// Opens the file again after release_database_file, and tells whether it is still the file
// that was let go: another file (Store::another_than_before: for a file, another device and
// inode), or an earlier copy of it (fewer note ids given, or the note last stored older than
// that store) sets changed_since_release.
void reopen_file(DatabaseState& state) {
  std::int64_t highest = state.highest_note_id;
  std::int64_t given =
      open_file(state, state.read_only ? Store::Mode::kReadOnly : Store::Mode::kReadWrite);
  bool earlier = given < highest;
  if (!earlier && state.last_stored_note != 0) {
    std::int64_t modified = stored_modified_ms(*state.connection, state.last_stored_note);
    earlier = modified != 0 && modified < state.last_stored_ms;
  }
  if (state.store->another_than_before() || earlier) {
    state.changed_since_release = true;
    forget_latest_states(state);
  }
}

// Fails with kDatabaseDamaged when the values of an item are not in the layer's own encoding,
// which the store's own check cannot judge.
void check_values(Connection& connection, const std::string& path) {
  auto& items =
      connection.statement("SELECT note_id, name, kind, value FROM items WHERE name <> ''");
  while (items.step()) {
    ItemValues item;
    if (!decode(items.column_int(2), items.column_blob(3), &item)) {
      std::string detail = path + ": item \"" + std::string(items.column_text(1)) + "\" of " +
                           note_text(items.column_int(0));
      items.reset();
      fail(notes_error::kDatabaseDamaged, detail);
    }
  }
}

}  // namespace

Connection& connection_of(DatabaseState& database) {
  if (database.connection) return *database.connection;
  if (!database.open) fail(notes_error::kDatabaseNotOpen, database.path);
  reopen_file(database);
  return *database.connection;
}

Connection& writable_connection_of(DatabaseState& database) {
  Connection& connection = connection_of(database);
  if (database.store->full_disk())
    fail(notes_error::kDatabaseFull,
         database.path + " (open for reading only: there was no room to open it for writing)");
  return connection;
}

void check_same_file(const DatabaseState& state) { state.store->check_same(); }

}  // namespace notes_local

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

std::unique_ptr<notes_local::Store> notes_local::store_named(const std::string& file) {
  const auto& settings = notes_local::active_session().settings;
  auto configured = settings.databases.find(file);
  if (configured != settings.databases.end()) {
    return notes_local::make_postgres_store(
        file, configured->second.conninfo,
        settings.path + ":" + std::to_string(configured->second.line) + ", [databases]");
  }
  return notes_local::make_store(notes_local::resolve_path(file));
}

void find_database(const LNString& file, const LNString& server, LNDatabase& database) {
  if (!server.empty())
    fail(notes_error::kBadArgument, "server \"" + server.str() + "\": only local databases");
  if (file.empty()) fail(notes_error::kDatabaseNotFound, "the empty file name");
  auto state = std::make_shared<notes_local::DatabaseState>();
  state->store = notes_local::store_named(file.str());
  // A database of [databases] is named as notes.conf names it; a file by its absolute path.
  const auto& settings = notes_local::active_session().settings;
  state->path = settings.databases.count(file.str()) ? file.str()
                                                     : notes_local::resolve_path(file.str());
  database = Access::make<LNDatabase>(std::move(state));
}

void open_database(LNDatabase& database) {
  auto& state = object(database);
  if (state.open) return;
  notes_local::open_file(state, notes_local::Store::Mode::kReadWrite);
  notes_local::forget_latest_states(state);
  state.open = true;
  state.read_only = false;
}

void open_database_read_only(LNDatabase& database) {
  auto& state = object(database);
  if (state.open) return;
  notes_local::open_file(state, notes_local::Store::Mode::kReadOnly);
  state.open = true;
  state.read_only = true;
}

void release_database_file(LNDatabase& database) {
  auto& state = object(database);
  if (!state.connection) return;
  if (state.write) notes_local::fail(notes_error::kBadArgument, "a write transaction is open");
  state.store->release(*state.connection);
  state.connection.reset();  // the last connection of the file removes the log and its index
}

void set_busy_stop(LNDatabase& database, std::function<bool()> stop) {
  auto& state = object(database);
  state.busy_stop = std::move(stop);
  if (state.connection) state.connection->set_busy_stop(state.busy_stop);
}

std::int64_t database_version(LNDatabase& database) {
  return notes_local::connection_of(object(database)).changed_elsewhere();
}

bool database_file_changed(LNDatabase& database) {
  auto& state = object(database);
  bool changed = state.changed_since_release;
  state.changed_since_release = false;
  return changed;
}

void check_database(LNDatabase& database) {
  auto& state = object(database);
  notes_local::Connection& connection = notes_local::connection_of(state);
  state.store->check(connection);
  notes_local::check_values(connection, state.path);
}

void backup_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& source = notes_local::connection_of(state);
  state.store->backup(source, notes_local::resolve_path(file.str()));
}

void restore_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& live = notes_local::writable_connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is open");
  LNDatabase copy;
  find_database(file, "", copy);
  open_database_read_only(copy);
  auto& copy_state = object(copy);
  if (copy_state.store->same_as(*state.store))
    fail(notes_error::kBadArgument, copy_state.path + " is the database itself");
  check_database(copy);  // a damaged copy is refused before anything changes
  // The copy goes in through a copy in memory, whose note ids the store raises, once it holds
  // the database's write lock, above every id the database has given: so no id comes back
  // with the copy, not even one given by an add just before the restore.
  std::unique_ptr<notes_local::Connection> staged =
      copy_state.store->stage(*copy_state.connection);
  close_database(copy);
  notes_local::check_same_file(state);
  state.file_written = ++state.own_writes;  // no document read before holds what it holds
  notes_local::forget_latest_states(state);
  state.highest_note_id = state.store->restore(live, *staged, state.highest_note_id);
}

bool database_is_open(const LNDatabase& database) {
  return !database.is_null() && Access::state(database)->open;
}

void close_database(LNDatabase& database) {
  if (database.is_null()) return;
  auto& state = *Access::state(database);
  notes_local::end_write(state, false);
  state.connection.reset();
  state.open = false;
}

WriteTransaction::WriteTransaction(LNDatabase& database) : database_(database) {
  auto& state = object(database_);
  notes_local::Connection& connection = notes_local::writable_connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is already open");
  auto write = std::make_unique<notes_local::Transaction>(connection, true);
  notes_local::check_same_file(state);
  state.write = std::move(write);
}

WriteTransaction::~WriteTransaction() {
  // Rolls back unless committed; the database may have been closed meanwhile, which ended it.
  if (!database_.is_null()) notes_local::end_write(*Access::state(database_), false);
}

void WriteTransaction::commit() {
  auto& state = object(database_);
  if (!state.write) fail(notes_error::kBadArgument, "the write transaction has ended");
  try {
    state.write->commit();
  } catch (...) {
    notes_local::end_write(state, false);
    throw;
  }
  notes_local::end_write(state, true);
}

bool WriteTransaction::open() const {
  return !database_.is_null() && Access::state(database_)->write != nullptr;
}

void create_database(const LNString& file) {
  notes_local::store_named(file.str())->create();
}

std::string database_path(const LNDatabase& database) { return object(database).path; }
