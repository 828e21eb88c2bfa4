// Views of the local layer: the documents of one form in a database, in the order of one item.
#include "notes/local/database_internal.h"

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

void open_view(LNDatabase& database, const LNString& name, LNViewFolder& view) {
  auto& db = Access::state(database);
  if (!db) fail(notes_error::kNullHandle);
  notes_local::Connection& connection = notes_local::connection_of(*db);
  auto& row = connection.statement("SELECT form, sort_item FROM views WHERE name = ?");
  row.bind(1, name.str());
  if (!row.step()) fail(notes_error::kViewNotFound, "\"" + name.str() + "\"");
  auto state = std::make_shared<notes_local::ViewState>();
  state->database = db;
  state->name = name.str();
  state->form = row.column_text(0);
  state->sort_item = row.column_text(1);
  // Comes after the form and sort item are taken, since the row's texts are valid only until the
  // reset.
  row.reset();
  view = Access::make<LNViewFolder>(std::move(state));
}

LNReadsTogether::LNReadsTogether(const LNViewFolder& view) {
  if (view.is_null()) return;
  database_ = Access::state(view)->database;
  if (!database_ || !database_->connection) return;
  // The serial is kept only when this call began the transaction. Inside one already open it stays
  // 0, so the destructor leaves that transaction to its owner.
  if (database_->connection->begin_reads()) serial_ = database_->connection->serial();
}

LNReadsTogether::~LNReadsTogether() {
  // The zero test comes first because `database_` may be null then. If the database was closed and
  // opened again meanwhile, say from serial 5 to 6, the transaction went with the old connection
  // and the new one is left alone.
  if (serial_ == 0 || !database_->connection || database_->connection->serial() != serial_) return;
  database_->connection->end_reads();
}

void refresh_view(LNViewFolder& view, int /*options*/) {
  auto& state = object(view);
  notes_local::Connection& connection = notes_local::connection_of(*state.database);
  notes_local::check_same_file(*state.database);
  // Byte order: every store keeps first_text in it (a SQLite column without a collation, a
  // PostgreSQL bytea).
  auto& rows = connection.statement(
      "SELECT f.note_id FROM items f "
      "LEFT JOIN items s ON s.note_id = f.note_id AND s.name = ?2 "
      "WHERE f.name = 'form' AND f.first_text = ?1 "
      "ORDER BY COALESCE(s.first_text, ''), f.note_id");
  // The LEFT JOIN keeps documents that lack the sort item. With notes 2 and 4 sorting as "b" and
  // note 9 without the item, the entries are 9, 2, 4.
  rows.bind(1, state.form).bind(2, state.sort_item);
  std::vector<std::int64_t> entries;
  while (rows.step()) entries.push_back(rows.column_int(0));
  // The list is built aside and moved in only when complete, so a step that throws leaves the
  // earlier entries and the open flag as they were.
  state.entries = std::move(entries);
  state.open = true;
}

unsigned long view_entry_count(const LNViewFolder& view) {
  auto& state = object(view);
  if (!state.open) fail(notes_error::kViewNotOpen, "\"" + state.name + "\"");
  return state.entries.size();
}

LNVFEntry view_entry(const LNViewFolder& view, unsigned long index) {
  auto& state = object(view);
  if (!state.open) fail(notes_error::kViewNotOpen, "\"" + state.name + "\"");
  // With 3 entries the indexes run from 0 to 2; index 3 fails with "3 of 3".
  if (index >= state.entries.size())
    fail(notes_error::kEntryOutOfRange,
         std::to_string(index) + " of " + std::to_string(state.entries.size()));
  // The entry takes the database and note id, not its place in the view, so a later refresh or
  // close_view does not change it.
  auto entry = std::make_shared<notes_local::EntryState>();
  entry->database = state.database;
  entry->note_id = state.entries[index];
  return Access::make<LNVFEntry>(std::move(entry));
}

bool note_is_open(const LNViewFolder& view) { return !view.is_null() && Access::state(view)->open; }

void close_view(LNViewFolder& view) {
  if (view.is_null()) return;
  auto& state = *Access::state(view);
  state.open = false;
  state.entries.clear();
  // Clearing alone keeps the list's capacity. The name, form and sort item stay, so refresh_view
  // can open the same handle again.
  state.entries.shrink_to_fit();
}

std::int64_t entry_note_id(const LNVFEntry& entry) { return object(entry).note_id; }
