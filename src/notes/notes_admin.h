// Operations of the Notes access layer that the administrator's tools use: making, copying,
// restoring and checking a database, finding documents by note id, reading items of every
// kind, deleting documents and keeping agents. Of them the monitor needs only
// check_database and the release of its file between cycles. Failures throw as in notes.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "notes/notes.h"

enum class ItemKind { kText, kNumber, kDatetime };

// "text", "number" or "datetime": the kind's name in JSON and on the administrator's command
// line.
const char* item_kind_name(ItemKind kind);

// One item as stored: its kind and its values (only the vector of its kind is used).
struct ItemValues {
  ItemKind kind = ItemKind::kText;
  std::vector<std::string> texts;
  std::vector<double> numbers;
  std::vector<LNDatetime> datetimes;
};

// Checks notes.conf of the data directory (NOTES_DATA, else the current directory) as
// start_session reads it, without a session: sets `*path` to the file's path and returns
// every error of the file in the order of its lines ("<path>:<line>: ...", or one
// "<path>: cannot read: ..."); none for a good file or none at all.
std::vector<std::string> check_settings_file(std::string* path);

// Creates a new monitoring database file with the layer's tables and the view "(servers)"
// (form "server", sorted by "server"). Needs a started session (for the data directory).
// Throws kDatabaseExists when the file exists, kDatabaseIo when it cannot be made.
void create_database(const LNString& file);

// Opens the file as open_database does, for reading only: nothing is ever written to the
// file through it (no journal change, no checkpoint), so it works where the file or its
// disk cannot be written. Every write through it throws kDatabaseReadOnly.
void open_database_read_only(LNDatabase& database);

// The full check of an open database: SQLite's integrity check of every table and index,
// and the layer's decoding of every item's values. Throws kDatabaseDamaged with the first
// problems found. Its cost grows with the file (opening does not: it reads only the header
// and the schema), so the monitor runs it once, at start, and sentrel-admin check on demand.
void check_database(LNDatabase& database);

// Writes a copy of the open database to the new file `file` (a relative name is taken from
// the data directory), with SQLite's online backup: other processes may read and write the
// database meanwhile, and the copy is the database as of one moment. An existing `file` is
// never overwritten: kDatabaseExists. A failed copy leaves no file behind. Throws also
// kDatabaseBusy, kDatabaseFull, kDatabaseIo.
void backup_database(LNDatabase& database, const LNString& file);
// Replaces the contents of the open database with those of the database file `file` (a copy
// made by backup_database), in one write transaction through SQLite's locks: a running
// monitor and every other process see the restored contents whole from their next read on,
// never a mix, and the file stays the one they opened. Note ids are not given out again: the
// next id is above every id that the database or the copy has given. The copy is staged in
// memory on the way (as much memory as the copy's size). `file` must open as a Notes database
// and pass check_database, else nothing changes (kDatabaseNotFound, kNotADatabase,
// kDatabaseDamaged). Throws kBadArgument when `file` is the database itself or a write
// transaction is open on it, kDatabaseBusy, kDatabaseFull, kDatabaseIo.
void restore_database(LNDatabase& database, const LNString& file);

// Lets go of the open database's file until its next use: the write-ahead log is
// checkpointed into the file and emptied as far as no other process's lock prevents it
// (never waiting for one), and the connection is closed; the last connection of a file
// removes its log. The database stays open: the next operation that needs the file opens it
// again with the checks of open_database (the header, the schema, and a note-id sequence
// raised above every id this process knew the database to have given). So a file moved or
// copied over the path meanwhile is the file used from then on, with no log of another
// file. Throws kBadArgument while a write transaction is open.
void release_database_file(LNDatabase& database);
// Ends each wait of the database for a lock held by another process early, as a lock held
// past busy_timeout_ms would (kDatabaseBusy), once `stop` answers true; `stop` is asked about
// every 10 ms of the wait, on the thread that waits, and kept when the file is opened again.
// An empty function takes it away.
void set_busy_stop(LNDatabase& database, std::function<bool()> stop);
// A number that differs between two calls on the open database when another connection (of
// this process or another) committed a change in between; while the file is not let go
// (release_database_file), equal numbers mean that nobody else wrote meanwhile.
std::int64_t database_version(LNDatabase& database);
// True once after the file opened again (see release_database_file) turned out to be another
// file than the one let go, or an earlier copy of it (one that had given fewer note ids, or
// in which the last document stored through this handle is older than that store).
bool database_file_changed(LNDatabase& database);

// Fills `document` with the open document `note_id` of the open database. Throws
// kDocumentNotFound.
void open_document_by_id(LNDatabase& database, std::int64_t note_id, LNDocument& document);
// Carries into the open `document` the changes made through `unstored`, another open handle
// of the same stored note whose store failed (a full disk): each item that `unstored` changed
// and that `document` still holds as `unstored` read it takes `unstored`'s value and becomes a
// change of `document` for its next store; an item that another writer changed meanwhile
// keeps that writer's value, as a store would. Throws kBadArgument for a handle of another
// note, kDocumentNotOpen.
void take_unstored_changes(LNDocument& document, const LNDocument& unstored);
// The note id of a stored document; 0 for a document never stored.
std::int64_t note_id(const LNDocument& document);
// The modified time of the document as last read or stored.
LNDatetime modified_time(const LNDocument& document);
// The note id of a view entry.
std::int64_t entry_note_id(const LNVFEntry& entry);

// The names of the document's items, in byte order.
std::vector<std::string> item_names(const LNDocument& document);
// The item as stored. Throws kItemNotFound.
ItemValues item_values(const LNDocument& document, const LNString& name);
// The item as stored, without a copy: null when the document has no such item. The values
// stay as they are until the document's next change, close or read. Throws the error of a
// document that is not open.
const ItemValues* find_item_values(const LNDocument& document, const std::string& name);
// Replaces (or adds) the item with these values.
void set_item_values(LNDocument& document, const LNString& name, const ItemValues& values);

// The document's items as one JSON object: each name maps to {"kind": "text" | "number" |
// "datetime", "values": [...]}, numbers as JSON numbers, date-times as ISO-8601 UTC texts.
std::string items_json(const LNDocument& document);

// Deletes the stored document with all its items, in one transaction. Throws
// kDocumentNotFound.
void remove_document(LNDocument& document);

// Creates or replaces the agent `name`: `program` started with `arguments`.
void set_agent(LNDatabase& database, const LNString& name, const std::string& program,
               const std::vector<std::string>& arguments);
// Removes the agent. Throws kAgentNotFound.
void remove_agent(LNDatabase& database, const LNString& name);
// A stored agent as set_agent stored it.
struct AgentDefinition {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
};
// Every agent of the open database, in byte order of their names. Throws kDatabaseDamaged
// when the stored arguments of one cannot be read.
std::vector<AgentDefinition> list_agents(LNDatabase& database);
// The absolute path of the database file.
std::string database_path(const LNDatabase& database);
// The path that a file name given to the layer stands for: an absolute one as it is, any
// other in the data directory. Throws kSessionNotStarted.
std::string data_file_path(const LNString& file);

// A write transaction on an open database, for edits that read and then write: from its
// start to its end this process holds the database's write lock (waiting up to
// busy_timeout_ms for it), so what it reads is the file as it is and no other process writes
// until it ends. Every open_document, store_document, remove_document, set_agent and
// remove_agent of the database meanwhile runs inside it; each store still writes all or
// nothing of its document. Others see none of it before commit(); an end without commit(),
// by an exception too, or a failing commit() rolls all of it back, and each document stored
// inside it then holds its changes again, unstored, as before its store (a store of its own
// writes them). A failure that the engine ends the whole transaction for (a full disk) ends
// it there: open() turns false. One at a time per database.
// Throws kDatabaseNotOpen, kDatabaseBusy, kBadArgument (one is already open) from the
// constructor, and the failures of the file (kDatabaseFull, kDatabaseIo) from commit().
class WriteTransaction {
 public:
  explicit WriteTransaction(LNDatabase& database);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();
  // True until it commits or ends.
  bool open() const;

 private:
  LNDatabase database_;
};
