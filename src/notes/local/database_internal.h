// What the files of the local database share: the open connection of a database, the check
// that its path still names the file opened, the open state of a document, and the encoding
// of item values in the file.
//
// The file holds six tables: sentrel_meta (the format), notes (the note ids given so far),
// items (one row per item: its kind, its values encoded as a blob, and its first value as
// text for the views), views and agents. A note's modified time is the row of items with the
// empty name (which no item can have), so that it lies beside the note's items and a store
// dirties as few pages as it can. See docs/database.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notes/local/store_connection.h"
#include "notes/local/state.h"

namespace notes_local {

// The connection of an open database, made again when the file was let go
// (release_database_file) with the checks of an open. Throws kDatabaseNotOpen while it is
// closed, and the failures of an open.
Connection& connection_of(DatabaseState& database);
// The connection for a write: kDatabaseFull when the file could be opened only for reading
// since its disk had no room.
Connection& writable_connection_of(DatabaseState& database);

// Fails with kDatabaseReplaced unless the database's name still names the store that the
// connection opened (Store::check_same): nothing may be written to another store that took
// its name.
void check_same_file(const DatabaseState& state);

// The store of the database named `file` (find_database): a file in the data directory,
// unless the [databases] section of notes.conf names it: then a PostgreSQL database (never a
// file of that name in its place).
std::unique_ptr<Store> store_named(const std::string& file);

// Writes the history recorded and not yet written (notes_history.h) in the transaction open on
// the connection (that of a store), and forgets it once that transaction is committed: at
// once, or, inside the database's write transaction, at its end (history_write_ended), which
// gives it back to be written again when that transaction does not commit.
void write_pending_history(DatabaseState& state, Connection& connection);
void pending_history_written(DatabaseState& state);
void history_write_ended(DatabaseState& state, bool committed);
// Drops what is known of the servers' latest changes of state (DatabaseState::latest_states):
// the database may hold others now.
void forget_latest_states(DatabaseState& state);

// store_document, with `also` run on the connection inside the store's transaction before its
// commit (when set): what it writes is committed with the document, or undone with it.
void store_document_and(LNDocument& document, const std::function<void(Connection&)>& also);

// Ends the write transaction open on the database (WriteTransaction). `committed`: its commit
// went in, and the documents stored inside it are forgotten. Otherwise it is rolled back
// (unless the engine ended it already) and each document stored inside it holds its changes
// again, unstored, as before its store, so that a store of its own can write them. Throws
// nothing.
void end_write(DatabaseState& database, bool committed);

// The state of an open document. Throws kNullHandle, or kDocumentNotOpen while it is closed.
DocumentState& open_document_state(const LNDocument& document);

// "note 12": how an error names a note.
std::string note_text(std::int64_t note_id);

// The values of an item as the file keeps them: texts as (u32 length, bytes)..., numbers as
// doubles, date-times as int64 milliseconds, all little-endian as on the machines we run on.
std::string encode(const ItemValues& item);
// Decodes the values of an item of kind `kind` into `item` (empty); false when the kind is
// unknown or the blob is not whole.
bool decode(std::int64_t kind, std::string_view blob, ItemValues* item);
// The kind of an item as the file keeps it.
int kind_code(ItemKind kind);

}  // namespace notes_local
