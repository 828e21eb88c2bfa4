// Documents of the local layer: a note's items read from the file in one moment, and stored
// back so that no other writer's change is lost.
#include <algorithm>
#include <functional>
#include <optional>

#include "notes/local/database_internal.h"
#include "notes/local/store.h"

namespace notes_local {
namespace {

// Reads the document's items from the file, in one read transaction so that they are all
// of one moment.
void load_document(DocumentState& state) {
  Connection& connection = connection_of(*state.database);
  ReadMoment moment(connection);
  // One statement reads the note and all its items from one snapshot of the file; the
  // modified time (the empty name) comes first.
  Statement& rows =
      connection.statement("SELECT name, kind, value FROM items WHERE note_id = ? ORDER BY name");
  rows.bind(1, state.note_id);
  if (!rows.step() || !rows.column_text(0).empty()) {
    rows.reset();
    fail(notes_error::kDocumentNotFound, note_text(state.note_id));
  }
  std::int64_t modified = rows.column_int(2);
  // Read while the statement holds its snapshot: the commits of others it includes.
  std::int64_t version = connection.changed_elsewhere();
  std::map<std::string, ItemValues> items;
  while (rows.step()) {
    ItemValues item;
    std::string name(rows.column_text(0));
    if (!decode(rows.column_int(1), rows.column_blob(2), &item)) {
      rows.reset();
      fail(notes_error::kDatabaseDamaged,
           connection.path() + ": item \"" + name + "\" of " + note_text(state.note_id));
    }
    items.emplace(std::move(name), std::move(item));
  }
  state.items = std::move(items);
  state.modified_ms = modified;
  state.changed.clear();
  state.read_as.clear();
  state.open = true;
  DatabaseState& database = *state.database;
  database.seen_version = version;
  state.read_serial = connection.serial();
  state.read_version = version;
  state.read_own_writes = database.own_writes;
  state.read_undone = connection.undone();
}

// True when the items of `state` as read are still what the file holds for a connection
// whose transaction saw `version` of the other connections' commits: it read them, none of
// those commits came since, and it has itself neither written the note nor undone a write
// since. A transaction rolled back counts as a write of the whole file.
bool unchanged_since_read(const DocumentState& state, const DatabaseState& database,
                          Connection& connection, std::int64_t version) {
  if (state.read_serial != connection.serial() || state.read_version != version ||
      state.read_undone != connection.undone())
    return false;
  if (database.file_written > state.read_own_writes) return false;
  auto written = database.note_written.find(state.note_id);
  return written == database.note_written.end() || written->second <= state.read_own_writes;
}

void close_state(DocumentState& state) {
  state.open = false;
  state.items.clear();
  state.changed.clear();
  state.read_as.clear();
}

// Gives the note of the document its modified time `now`, and a new document its note first
// (its id from the store); the note's id. The modified time is an item that refers to its
// note: for a stored note that another writer deleted, it fails with kDocumentNotFound, at
// once or, on an engine that answers the writes of a transaction later, with the statement
// that waits next (at the latest the commit), and the transaction is rolled back whole.
std::int64_t stamp_note(Store& store, Connection& connection, std::int64_t note_id,
                        std::int64_t now) {
  if (note_id == 0) {
    std::int64_t id = store.give_note_id(connection);
    connection
        .statement(
            "INSERT INTO items(note_id, name, kind, first_text, value) "
            "VALUES(?, '', 3, NULL, ?)")
        .bind(1, id)
        .bind(2, now)
        .step();
    return id;
  }
  connection
      .statement(
          "INSERT INTO items(note_id, name, kind, first_text, value) VALUES(?, '', 3, NULL, ?) "
          "ON CONFLICT(note_id, name) DO UPDATE SET value = excluded.value")
      .bind(1, note_id)
      .bind(2, now)
      .step();
  return note_id;
}

// The item `name` of note `id` as the file holds it now; nullopt when it has none.
std::optional<ItemValues> stored_item(Connection& connection, std::int64_t id,
                                      const std::string& name) {
  auto& row = connection.statement("SELECT kind, value FROM items WHERE note_id = ? AND name = ?");
  row.bind(1, id).bind(2, name);
  std::optional<ItemValues> item;
  if (row.step()) {
    item.emplace();
    if (!decode(row.column_int(0), row.column_blob(1), &*item)) {
      row.reset();
      fail(notes_error::kDatabaseDamaged,
           connection.path() + ": item \"" + name + "\" of " + note_text(id));
    }
  }
  row.reset();
  return item;
}

bool same_item(const std::optional<ItemValues>& a, const std::optional<ItemValues>& b) {
  return a.has_value() == b.has_value() && (!a || (a->kind == b->kind && encode(*a) == encode(*b)));
}

// True when another writer changed the item `name` since the document read it: the other
// writer's value stands, and the document takes it.
bool changed_meanwhile(DocumentState& state, Connection& connection, std::int64_t id,
                       const std::string& name) {
  std::optional<ItemValues> now = stored_item(connection, id, name);
  if (same_item(now, state.read_as[name])) return false;
  if (now)
    state.items[name] = std::move(*now);
  else
    state.items.erase(name);
  return true;
}

void write_item(Connection& connection, std::int64_t id, const std::string& name,
                const ItemValues& item) {
  auto& insert = connection.statement(
      "INSERT INTO items(note_id, name, kind, first_text, value) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(note_id, name) DO UPDATE SET kind = excluded.kind, "
      "first_text = excluded.first_text, value = excluded.value");
  insert.bind(1, id).bind(2, name).bind(3, kind_code(item.kind));
  if (value_count(item) > 0) insert.bind(4, value_text(item, 0));
  insert.bind_blob(5, encode(item)).step();
}

// Writes the items of the document to note `id`. A new document writes all its items; a
// stored one only those changed through it, and of those only the ones that no other writer
// changed since this document read them: another writer's value stands (this document takes
// it), and this one's waits for its next store. With `unchanged` (nothing was written to the
// note since the document read it) every item stands as read and none is looked up again.
void write_items(DocumentState& state, Connection& connection, std::int64_t id, bool unchanged) {
  if (state.note_id == 0) {
    for (const auto& [name, item] : state.items) write_item(connection, id, name, item);
    return;
  }
  for (const auto& name : state.changed) {
    if (!unchanged && changed_meanwhile(state, connection, id, name)) continue;
    auto found = state.items.find(name);
    if (found != state.items.end()) {
      write_item(connection, id, name, found->second);
    } else {
      connection.statement("DELETE FROM items WHERE note_id = ? AND name = ?")
          .bind(1, id)
          .bind(2, name)
          .step();
    }
  }
}

// Keeps what the store of `state` inside the database's write transaction takes from it, for
// end_write to give back should the transaction not commit. Moved, not copied.
void keep_for_write(DatabaseState& database, const std::shared_ptr<DocumentState>& document) {
  DocumentState& state = *document;
  StoredInWrite& kept = database.stored_in_write.emplace_back();
  kept.document = document;
  kept.note_id = state.note_id;
  kept.modified_ms = state.modified_ms;
  kept.changed = std::move(state.changed);
  kept.read_as = std::move(state.read_as);
  kept.read_serial = state.read_serial;
  kept.read_version = state.read_version;
  kept.read_own_writes = state.read_own_writes;
  kept.read_undone = state.read_undone;
}

}  // namespace

void end_write(DatabaseState& database, bool committed) {
  std::unique_ptr<Transaction> write = std::move(database.write);
  write.reset();  // rolls back unless committed
  std::vector<StoredInWrite> stored = std::move(database.stored_in_write);
  database.stored_in_write.clear();
  history_write_ended(database, committed);
  if (committed) return;
  // Latest first, so that a document stored twice ends as before its first store, with the
  // changes of both (each item as first read).
  for (auto kept = stored.rbegin(); kept != stored.rend(); ++kept) {
    std::shared_ptr<DocumentState> state = kept->document.lock();
    if (!state) continue;
    state->note_id = kept->note_id;
    state->modified_ms = kept->modified_ms;
    state->changed.merge(kept->changed);
    for (auto& [name, value] : kept->read_as) state->read_as[name] = std::move(value);
    state->read_serial = kept->read_serial;
    state->read_version = kept->read_version;
    state->read_own_writes = kept->read_own_writes;
    state->read_undone = kept->read_undone;
  }
}

std::string note_text(std::int64_t note_id) { return "note " + std::to_string(note_id); }

DocumentState& open_document_state(const LNDocument& document) {
  DocumentState& state = object(document);
  if (!state.open) fail(notes_error::kDocumentNotOpen);
  return state;
}

}  // namespace notes_local

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

void entry_document(const LNVFEntry& entry, LNDocument& document) {
  auto& state = object(entry);
  auto doc = std::make_shared<notes_local::DocumentState>();
  doc->database = state.database;
  doc->note_id = state.note_id;
  document = Access::make<LNDocument>(std::move(doc));
}

void open_document(LNDocument& document, int /*options*/) {
  auto& state = object(document);
  if (state.open) return;
  if (state.note_id == 0) fail(notes_error::kDocumentNotFound, "a document never stored");
  notes_local::load_document(state);
}

void open_document_by_id(LNDatabase& database, std::int64_t id, LNDocument& document) {
  auto& db = Access::state(database);
  if (!db) fail(notes_error::kNullHandle);
  auto doc = std::make_shared<notes_local::DocumentState>();
  doc->database = db;
  doc->note_id = id;
  if (id <= 0) fail(notes_error::kDocumentNotFound, notes_local::note_text(id));
  notes_local::load_document(*doc);
  document = Access::make<LNDocument>(std::move(doc));
}

bool note_is_open(const LNDocument& document) {
  return !document.is_null() && Access::state(document)->open;
}

void close_document(LNDocument& document) {
  if (document.is_null()) return;
  notes_local::close_state(*Access::state(document));
}

void create_document(LNDatabase& database, LNDocument& document) {
  auto& db = Access::state(database);
  if (!db) fail(notes_error::kNullHandle);
  notes_local::connection_of(*db);
  auto doc = std::make_shared<notes_local::DocumentState>();
  doc->database = db;
  doc->open = true;
  document = Access::make<LNDocument>(std::move(doc));
}

void store_document(LNDocument& document, int /*options*/) {
  notes_local::store_document_and(document, {});
}

void notes_local::store_document_and(LNDocument& document,
                                     const std::function<void(Connection&)>& also) {
  auto& state = notes_local::open_document_state(document);
  notes_local::Connection& connection = notes_local::writable_connection_of(*state.database);
  std::int64_t now = current_time().epoch_ms();
  notes_local::DatabaseState& database = *state.database;
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(database);  // with the write lock held
  // The write lock holds every other writer off: what it sees now is the file as it stays
  // until the commit.
  std::int64_t version = connection.changed_elsewhere();
  database.seen_version = version;
  bool unchanged = state.note_id != 0 &&
                   notes_local::unchanged_since_read(state, database, connection, version);
  if (state.note_id != 0) database.note_written[state.note_id] = ++database.own_writes;
  std::int64_t id = 0;
  try {
    id = notes_local::stamp_note(*database.store, connection, state.note_id, now);
    if (state.note_id == 0) database.note_written[id] = ++database.own_writes;
    notes_local::write_items(state, connection, id, unchanged);
    notes_local::write_pending_history(database, connection);
    if (also) also(connection);
    transaction.commit();
  } catch (unsigned long code) {
    // A failure the engine ended the whole write transaction for (a full disk) ends the
    // administrator's one too: nothing stored in it went in.
    if (database.write && !connection.in_transaction()) notes_local::end_write(database, false);
    // The stamp of a note deleted meanwhile, whenever its failure showed.
    if (code == notes_error::kDocumentNotFound && state.note_id != 0)
      fail(notes_error::kDocumentNotFound, notes_local::note_text(state.note_id) + " was deleted");
    throw;
  } catch (...) {
    if (database.write && !connection.in_transaction()) notes_local::end_write(database, false);
    throw;
  }
  if (database.write) notes_local::keep_for_write(database, Access::state(document));
  notes_local::pending_history_written(database);
  state.database->last_stored_note = id;
  state.database->last_stored_ms = now;
  state.database->highest_note_id = std::max(state.database->highest_note_id, id);
  state.note_id = id;
  state.modified_ms = now;
  state.changed.clear();
  state.read_as.clear();
  // The document now holds what the file holds.
  state.read_serial = connection.serial();
  state.read_version = version;
  state.read_own_writes = database.own_writes;
  state.read_undone = connection.undone();
}

bool document_is_current(const LNDocument& document) {
  if (document.is_null()) return false;
  const auto& state = *Access::state(document);
  if (!state.open || state.note_id == 0 || !state.changed.empty()) return false;
  notes_local::DatabaseState& database = *state.database;
  if (!database.connection) return false;
  return notes_local::unchanged_since_read(state, database, *database.connection,
                                           database.seen_version);
}

void remove_document(LNDocument& document) {
  auto& state = object(document);
  if (state.note_id == 0) fail(notes_error::kDocumentNotFound, "a document never stored");
  notes_local::Connection& connection = notes_local::writable_connection_of(*state.database);
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(*state.database);
  state.database->note_written[state.note_id] = ++state.database->own_writes;
  connection.statement("DELETE FROM notes WHERE note_id = ?").bind(1, state.note_id).step();
  if (connection.changes() == 0)
    fail(notes_error::kDocumentNotFound, notes_local::note_text(state.note_id));
  transaction.commit();
  notes_local::close_state(state);
}

void take_unstored_changes(LNDocument& document, const LNDocument& unstored) {
  auto& to = notes_local::open_document_state(document);
  const auto& from = notes_local::open_document_state(unstored);
  if (&to == &from || to.database != from.database || to.note_id != from.note_id ||
      to.note_id == 0)
    fail(notes_error::kBadArgument, "not another handle of the same stored note");
  for (const auto& name : from.changed) {
    auto read = from.read_as.find(name);
    std::optional<ItemValues> was =
        read == from.read_as.end() ? std::nullopt : read->second;
    auto found = to.items.find(name);
    std::optional<ItemValues> now =
        found == to.items.end() ? std::nullopt : std::optional<ItemValues>(found->second);
    if (!notes_local::same_item(now, was)) continue;  // another writer's change stands
    notes_local::remember_read_value(to, name);
    auto value = from.items.find(name);
    if (value != from.items.end())
      to.items[name] = value->second;
    else
      to.items.erase(name);
    to.changed.insert(name);
  }
}

std::int64_t note_id(const LNDocument& document) { return object(document).note_id; }

LNDatetime modified_time(const LNDocument& document) {
  return LNDatetime(object(document).modified_ms);
}
