// The objects behind the layer's handles, in the local implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "notes/local/session.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "platform/files.h"

namespace notes_local {

class Connection;
class Store;
class Transaction;

struct DocumentState;

// A document stored inside the open write transaction, with what that store took from it: its
// changes, as they were read, and when it was read. Were the transaction to end without its
// commit, the document holds them again, as before the store, for a store of its own.
struct StoredInWrite {
  std::weak_ptr<DocumentState> document;
  std::int64_t note_id = 0;
  std::int64_t modified_ms = 0;
  std::set<std::string> changed;
  std::map<std::string, std::optional<ItemValues>> read_as;
  std::uint64_t read_serial = 0;
  std::int64_t read_version = -1;
  std::uint64_t read_own_writes = 0;
  std::uint64_t read_undone = 0;
};

struct DatabaseState {
  std::string path;  // absolute path of the file
  // Where the database is kept (store.h): its open, the check that it is still the store
  // opened, its checkpoints and copies.
  std::unique_ptr<Store> store;
  // From open_database to close_database. The connection may be let go meanwhile
  // (release_database_file): the next use opens the file again.
  bool open = false;
  bool read_only = false;  // opened with open_database_read_only
  std::unique_ptr<Connection> connection;  // null while closed or let go
  std::function<bool()> busy_stop;         // given to every connection (set_busy_stop)
  // The highest note id this process has known the database to have given: a file opened
  // again whose sequence lies below it (a copy put back) has its sequence raised to it, so
  // that no id is handed out twice.
  std::int64_t highest_note_id = 0;
  // The last store through this handle (note id, modified time): a file opened again in
  // which that note is older is an earlier copy put back.
  std::int64_t last_stored_note = 0;
  std::int64_t last_stored_ms = 0;
  // Set when the file opened again was another file than the one let go, or an earlier copy
  // of it; cleared by database_file_changed.
  bool changed_since_release = false;
  // The administrator's write transaction while one is open (see WriteTransaction); it ends
  // before the connection does.
  std::unique_ptr<Transaction> write;
  std::vector<StoredInWrite> stored_in_write;  // the documents stored inside `write`, in order
  // What the connection has seen of the file since it opened, for telling whether a document
  // read earlier still holds what the file holds (document_is_current):
  // the other connections' commits seen by its latest transaction that read a document or
  // stored one (Connection::changed_elsewhere), and its own writes, counted: the count at each
  // note's latest store or removal, and at the latest write of the whole file (a restore).
  std::int64_t seen_version = -1;
  std::uint64_t own_writes = 0;
  std::unordered_map<std::int64_t, std::uint64_t> note_written;
  std::uint64_t file_written = 0;
  // What was recorded of the history and waits for the next store (notes_history.h): checks,
  // and states without a check (result false); and the hour before which every result was
  // seen rolled up by this process (0: not yet looked).
  struct PendingHistory {
    HistoryCheck check;
    bool result = true;
  };
  std::vector<PendingHistory> history_pending;
  // Written inside `write` and kept until it ends: given back to history_pending, in front,
  // when it does not commit.
  std::vector<PendingHistory> history_in_write;
  std::int64_t history_rolled_before = 0;
  // The latest change of state of each server's note (its time and status; none: no event
  // yet), as this process last wrote or read it, so that a check does not read it back. Only
  // what committed is in latest_states: a store's own wait in latest_in_store, and inside
  // `write` in latest_in_write, for the commit; a store or a write transaction that ended
  // without its commit leaves its notes unknown again. A database found replaced or restored,
  // or written by another connection since (latest_serial and latest_version: the connection
  // and its changed_elsewhere at the latest store), drops them all.
  struct LatestState {
    std::int64_t at_ms = 0;
    std::optional<std::string> status;
  };
  std::unordered_map<std::int64_t, LatestState> latest_states;
  std::unordered_map<std::int64_t, LatestState> latest_in_store;
  std::unordered_map<std::int64_t, LatestState> latest_in_write;
  std::uint64_t latest_serial = 0;
  std::int64_t latest_version = -1;
  DatabaseState();
  ~DatabaseState();
};

struct ViewState {
  std::shared_ptr<DatabaseState> database;
  std::string name;
  std::string form;
  std::string sort_item;
  bool open = false;
  std::vector<std::int64_t> entries;  // note ids in view order, loaded by refresh_view
};

struct EntryState {
  std::shared_ptr<DatabaseState> database;
  std::int64_t note_id = 0;
};

struct DocumentState {
  std::shared_ptr<DatabaseState> database;
  std::int64_t note_id = 0;  // 0 until the document is first stored
  bool open = false;
  std::int64_t modified_ms = 0;
  std::map<std::string, ItemValues> items;
  // Names of the items added, replaced or removed since the document was opened or stored:
  // exactly what the next store writes.
  std::set<std::string> changed;
  // Each changed item of a stored document as it was read from the file (nullopt: it had
  // none), for the store to tell whether another writer changed it meanwhile.
  std::map<std::string, std::optional<ItemValues>> read_as;
  // When the items were read from the file: the connection (its serial; 0 when they were
  // not read from the file), the other connections' commits it had seen, its own writes and
  // its transactions rolled back.
  std::uint64_t read_serial = 0;
  std::int64_t read_version = -1;
  std::uint64_t read_own_writes = 0;
  std::uint64_t read_undone = 0;  // the connection's transactions rolled back by then
};

// A text list: bound to an item of a document (document set), or a free list of values.
struct TextState {
  std::shared_ptr<DocumentState> document;
  std::string name;
  std::vector<std::string> values;
};

struct NumbersState {
  std::vector<double> values;
};

struct DatetimesState {
  std::vector<LNDatetime> values;
};

struct AgentState {
  std::shared_ptr<DatabaseState> database;
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  bool open = false;
};

// The one friend of the handle classes: it reaches their objects and makes handles.
struct Access {
  template <typename Handle>
  static auto& state(Handle& handle) {
    return handle.state_;
  }
  template <typename Handle>
  static const auto& state(const Handle& handle) {
    return handle.state_;
  }
  template <typename Handle, typename State>
  static Handle make(std::shared_ptr<State> state) {
    return Handle(std::move(state));
  }
  static SessionState& session(LNNotesSession& session) { return *session.state_; }
  static const SessionState& session(const LNNotesSession& session) { return *session.state_; }
};

// The object of a handle; throws kNullHandle when the handle refers to none.
template <typename Handle>
auto& object(const Handle& handle) {
  const auto& state = Access::state(handle);
  if (!state) fail(notes_error::kNullHandle);
  return *state;
}

// Call before changing the item `name` of the document: keeps it as read, on its first change
// since the document was read or stored, for the store's check of other writers.
void remember_read_value(DocumentState& state, const std::string& name);

// The text form of value `index` of an item: "%.15g" for numbers, ISO-8601 for date-times.
std::string value_text(const ItemValues& item, std::size_t index);
std::size_t value_count(const ItemValues& item);
// "%.15g" without the locale.
std::string number_text(double value);

}  // namespace notes_local
