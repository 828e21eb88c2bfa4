// Databases, views, documents and items of the local layer, on SQLite files.
//
// The file holds five tables: sentrel_meta (the format), notes (the note ids given so far),
// items (one row per item: its kind, its values encoded as a blob, and its first value as
// text for the views), views and agents. A note's modified time is the row of items with the
// empty name (which no item can have), so that it lies beside the note's items and a store
// dirties as few pages as it can. See docs/database.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "notes/local/connection.h"
#include "notes/local/state.h"

namespace notes_local {

DatabaseState::DatabaseState() = default;
DatabaseState::~DatabaseState() = default;

namespace {

constexpr const char* kFormat = "1";

constexpr const char* kSchema = R"sql(
CREATE TABLE sentrel_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE notes(note_id INTEGER PRIMARY KEY AUTOINCREMENT);
CREATE TABLE items(
  note_id INTEGER NOT NULL REFERENCES notes(note_id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  first_text TEXT,
  value NOT NULL,
  PRIMARY KEY(note_id, name)) WITHOUT ROWID;
CREATE INDEX forms ON items(first_text, note_id) WHERE name = 'form';
CREATE TABLE views(name TEXT PRIMARY KEY, form TEXT NOT NULL, sort_item TEXT NOT NULL)
  WITHOUT ROWID;
CREATE TABLE agents(name TEXT PRIMARY KEY, program TEXT NOT NULL, arguments TEXT NOT NULL)
  WITHOUT ROWID;
INSERT INTO views VALUES('(servers)', 'server', 'server');
)sql";

static_assert(sizeof(double) == 8 && sizeof(std::int64_t) == 8);

// ---- Value blobs: texts as (u32 length, bytes)..., numbers as doubles, date-times as int64
// milliseconds, all little-endian as on the machines we run on.

void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

std::string encode(const ItemValues& item) {
  std::string out;
  switch (item.kind) {
    case ItemKind::kText:
      for (const auto& text : item.texts) {
        put_u32(out, static_cast<std::uint32_t>(text.size()));
        out += text;
      }
      break;
    case ItemKind::kNumber:
      out.resize(item.numbers.size() * 8);
      if (!item.numbers.empty()) std::memcpy(out.data(), item.numbers.data(), out.size());
      break;
    case ItemKind::kDatetime:
      for (const auto& value : item.datetimes) {
        std::int64_t ms = value.epoch_ms();
        char bytes[8];
        std::memcpy(bytes, &ms, 8);
        out.append(bytes, 8);
      }
      break;
  }
  return out;
}

bool decode(std::int64_t kind, std::string_view blob, ItemValues* item) {
  switch (kind) {
    case 0: {
      item->kind = ItemKind::kText;
      std::size_t at = 0;
      while (at < blob.size()) {
        if (blob.size() - at < 4) return false;
        std::uint32_t length;
        std::memcpy(&length, blob.data() + at, 4);
        at += 4;
        if (blob.size() - at < length) return false;
        item->texts.emplace_back(blob.substr(at, length));
        at += length;
      }
      return true;
    }
    case 1:
      item->kind = ItemKind::kNumber;
      if (blob.size() % 8) return false;
      item->numbers.resize(blob.size() / 8);
      if (!blob.empty()) std::memcpy(item->numbers.data(), blob.data(), blob.size());
      return true;
    case 2:
      item->kind = ItemKind::kDatetime;
      if (blob.size() % 8) return false;
      for (std::size_t at = 0; at < blob.size(); at += 8) {
        std::int64_t ms;
        std::memcpy(&ms, blob.data() + at, 8);
        item->datetimes.emplace_back(ms);
      }
      return true;
    default:
      return false;
  }
}

int kind_code(ItemKind kind) {
  switch (kind) {
    case ItemKind::kText:
      return 0;
    case ItemKind::kNumber:
      return 1;
    case ItemKind::kDatetime:
      return 2;
  }
  return 0;
}

std::string note_text(std::int64_t note_id) { return "note " + std::to_string(note_id); }

}  // namespace

Connection& connection_of(DatabaseState& database) {
  if (!database.connection) fail(notes_error::kDatabaseNotOpen, database.path);
  return *database.connection;
}

DocumentState& open_document_state(const LNDocument& document) {
  DocumentState& state = object(document);
  if (!state.open) fail(notes_error::kDocumentNotOpen);
  return state;
}

namespace {

void check_name(const LNString& name) {
  if (name.empty()) fail(notes_error::kBadItemName, "the empty name");
}

// Reads the document's items from the file, in one read transaction so that they are all
// of one moment.
void load_document(DocumentState& state) {
  Connection& connection = connection_of(*state.database);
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
}

bool file_is_sqlite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// Checks that an open SQLite file holds the layer's tables and index in our format. It reads
// the schema and one row, so it costs the same at any size; damage elsewhere in the file is
// for check_database to find.
void check_format(Connection& connection) {
  Statement& tables = connection.statement(
      "SELECT count(*) FROM sqlite_schema WHERE (type = 'table' AND name IN "
      "('sentrel_meta', 'notes', 'items', 'views', 'agents')) OR (type = 'index' AND name = "
      "'forms')");
  tables.step();
  std::int64_t found = tables.column_int(0);
  tables.reset();
  if (found != 6)
    fail(notes_error::kNotADatabase, connection.path() + " (it lacks the Notes tables)");
  Statement& format = connection.statement("SELECT value FROM sentrel_meta WHERE key = 'format'");
  bool known = format.step() && format.column_text(0) == kFormat;
  format.reset();
  if (!known) fail(notes_error::kNotADatabase, connection.path() + " (unknown format)");
}

// The device and inode of the file at `path`; false when there is none.
bool file_identity(const std::string& path, dev_t* device, ino_t* inode) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *device = info.st_dev;
  *inode = info.st_ino;
  return true;
}

// Fails unless the path still names the file that the connection opened. A file copied or
// moved over the path while the database is open must not be written: this connection's
// write-ahead log belongs to the file before it, and would damage it.
void check_same_file(const DatabaseState& state) {
  dev_t device;
  ino_t inode;
  if (file_identity(state.path, &device, &inode) && device == state.device &&
      inode == state.inode)
    return;
  fail(notes_error::kDatabaseReplaced,
       state.path + " is no longer the file opened (another file was moved or copied over it, "
                    "or it was removed); nothing was written to it. Put a copy back with "
                    "sentrel-admin restore");
}

// Runs SQLite's backup from `source` to `destination` to the end, waiting for locks held by
// other processes up to `busy_timeout_ms`.
void copy_pages(sqlite3* destination, sqlite3* source, const std::string& path,
                int busy_timeout_ms) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) fail_sqlite(destination, sqlite3_errcode(destination), path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  int rc;
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail_sqlite(nullptr, rc, path);
  if (finished != SQLITE_OK) fail_sqlite(destination, finished, path);
}

}  // namespace
}  // namespace notes_local

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

// ---- Databases ---------------------------------------------------------------------------

void find_database(const LNString& file, const LNString& server, LNDatabase& database) {
  if (!server.empty())
    fail(notes_error::kBadArgument, "server \"" + server.str() + "\": only local databases");
  if (file.empty()) fail(notes_error::kDatabaseNotFound, "the empty file name");
  auto state = std::make_shared<notes_local::DatabaseState>();
  state->path = notes_local::resolve_path(file.str());
  database = Access::make<LNDatabase>(std::move(state));
}

namespace notes_local {
namespace {

void open_file(DatabaseState& state, Connection::Mode mode) {
  if (state.connection) return;
  struct stat info;
  if (stat(state.path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) fail(notes_error::kDatabaseNotFound, state.path);
    fail(notes_error::kDatabaseIo, state.path + " (" + std::strerror(errno) + ")");
  }
  if (!S_ISREG(info.st_mode)) fail(notes_error::kNotADatabase, state.path + " (not a file)");
  if (!file_is_sqlite(state.path)) fail(notes_error::kNotADatabase, state.path);
  int busy_timeout_ms = active_session().settings.busy_timeout_ms;
  auto connection = std::make_unique<Connection>(state.path, mode, busy_timeout_ms);
  try {
    check_format(*connection);
  } catch (unsigned long code) {
    // A reader on a full disk cannot make the log's index; when there is no log to read, the
    // file alone is the whole database, and it can be read as it is.
    struct stat log;
    bool no_log = stat((state.path + "-wal").c_str(), &log) != 0 || log.st_size == 0;
    if (mode != Connection::Mode::kReadOnly || code != notes_error::kDatabaseFull || !no_log)
      throw;
    connection = std::make_unique<Connection>(state.path, Connection::Mode::kUnlockedReadOnly,
                                              busy_timeout_ms);
    check_format(*connection);
  }
  state.device = info.st_dev;
  state.inode = info.st_ino;
  check_same_file(state);  // the file checked is the file of the stat above
  if (mode == Connection::Mode::kReadWrite) connection->configure();
  state.connection = std::move(connection);
}

}  // namespace
}  // namespace notes_local

void open_database(LNDatabase& database) {
  notes_local::open_file(object(database), notes_local::Connection::Mode::kReadWrite);
}

void open_database_read_only(LNDatabase& database) {
  notes_local::open_file(object(database), notes_local::Connection::Mode::kReadOnly);
}

void check_database(LNDatabase& database) {
  auto& state = object(database);
  notes_local::Connection& connection = notes_local::connection_of(state);
  auto& check = connection.statement("PRAGMA integrity_check(20)");
  std::string problems;
  while (check.step()) {
    std::string_view line = check.column_text(0);
    if (line == "ok") break;
    problems += (problems.empty() ? "" : "; ") + std::string(line);
  }
  check.reset();
  if (!problems.empty()) fail(notes_error::kDatabaseDamaged, state.path + " (" + problems + ")");
  // The layer's own encoding of the values, which SQLite cannot judge.
  auto& items = connection.statement("SELECT note_id, name, kind, value FROM items WHERE name <> ''");
  while (items.step()) {
    ItemValues item;
    if (!notes_local::decode(items.column_int(2), items.column_blob(3), &item)) {
      std::string detail = state.path + ": item \"" + std::string(items.column_text(1)) +
                           "\" of " + notes_local::note_text(items.column_int(0));
      items.reset();
      fail(notes_error::kDatabaseDamaged, detail);
    }
  }
}

void backup_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& source = notes_local::connection_of(state);
  std::string path = notes_local::resolve_path(file.str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) fail(notes_error::kDatabaseExists, path);
    fail(notes_error::kDatabaseIo, path + " (" + std::strerror(errno) + ")");
  }
  struct stat made;
  fstat(fd, &made);
  close(fd);
  try {
    notes_local::Connection copy(path, notes_local::Connection::Mode::kReadWrite,
                                 notes_local::active_session().settings.busy_timeout_ms);
    notes_local::copy_pages(copy.handle(), source.handle(), path,
                            notes_local::active_session().settings.busy_timeout_ms);
  } catch (unsigned long) {
    dev_t device;
    ino_t inode;
    if (notes_local::file_identity(path, &device, &inode) && device == made.st_dev &&
        inode == made.st_ino) {
      std::remove(path.c_str());
      std::remove((path + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    throw;
  }
}

void restore_database(LNDatabase& database, const LNString& file) {
  auto& state = object(database);
  notes_local::Connection& live = notes_local::connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is open");
  LNDatabase copy;
  find_database(file, "", copy);
  auto& copy_state = object(copy);
  notes_local::open_file(copy_state, notes_local::Connection::Mode::kReadOnly);
  if (copy_state.device == state.device && copy_state.inode == state.inode)
    fail(notes_error::kBadArgument, copy_state.path + " is the database itself");
  check_database(copy);  // a damaged copy is refused before anything changes
  notes_local::check_same_file(state);
  notes_local::copy_pages(live.handle(), copy_state.connection->handle(), state.path,
                          notes_local::active_session().settings.busy_timeout_ms);
  close_database(copy);
}

bool database_is_open(const LNDatabase& database) {
  return !database.is_null() && Access::state(database)->connection != nullptr;
}

void close_database(LNDatabase& database) {
  if (database.is_null()) return;
  auto& state = *Access::state(database);
  state.write.reset();
  state.connection.reset();
}

WriteTransaction::WriteTransaction(LNDatabase& database) : database_(database) {
  auto& state = object(database_);
  notes_local::Connection& connection = notes_local::connection_of(state);
  if (state.write) fail(notes_error::kBadArgument, "a write transaction is already open");
  auto write = std::make_unique<notes_local::Transaction>(connection, true);
  notes_local::check_same_file(state);
  state.write = std::move(write);
}

WriteTransaction::~WriteTransaction() {
  // Rolls back unless committed; the database may have been closed meanwhile, which ended it.
  if (!database_.is_null()) Access::state(database_)->write.reset();
}

void WriteTransaction::commit() {
  auto& state = object(database_);
  if (!state.write) fail(notes_error::kBadArgument, "the write transaction has ended");
  std::unique_ptr<notes_local::Transaction> write = std::move(state.write);
  write->commit();
}

void create_database(const LNString& file) {
  std::string path = notes_local::resolve_path(file.str());
  // Made exclusively: of two calls at once, one makes the file and the other is refused, and
  // a failing call removes only the file that it made itself.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) fail(notes_error::kDatabaseExists, path);
    fail(notes_error::kDatabaseIo, path + " (" + std::strerror(errno) + ")");
  }
  struct stat made;
  fstat(fd, &made);
  close(fd);
  try {
    notes_local::Connection connection(path, notes_local::Connection::Mode::kReadWrite, 1000);
    notes_local::Transaction transaction(connection, true);
    connection.exec(notes_local::kSchema);
    connection.statement("INSERT INTO sentrel_meta VALUES('format', ?)")
        .bind(1, std::string_view(notes_local::kFormat))
        .step();
    transaction.commit();
    connection.configure();
  } catch (unsigned long) {
    dev_t device;
    ino_t inode;
    if (notes_local::file_identity(path, &device, &inode) && device == made.st_dev &&
        inode == made.st_ino)
      std::remove(path.c_str());
    throw;
  }
}

std::string database_path(const LNDatabase& database) { return object(database).path; }

// ---- Views -------------------------------------------------------------------------------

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
  row.reset();
  view = Access::make<LNViewFolder>(std::move(state));
}

void refresh_view(LNViewFolder& view, int /*options*/) {
  auto& state = object(view);
  notes_local::Connection& connection = notes_local::connection_of(*state.database);
  notes_local::check_same_file(*state.database);
  auto& rows = connection.statement(
      "SELECT f.note_id FROM items f "
      "LEFT JOIN items s ON s.note_id = f.note_id AND s.name = ?2 "
      "WHERE f.name = 'form' AND f.first_text = ?1 "
      "ORDER BY COALESCE(s.first_text, '') COLLATE BINARY, f.note_id");
  rows.bind(1, state.form).bind(2, state.sort_item);
  std::vector<std::int64_t> entries;
  while (rows.step()) entries.push_back(rows.column_int(0));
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
  if (index >= state.entries.size())
    fail(notes_error::kEntryOutOfRange,
         std::to_string(index) + " of " + std::to_string(state.entries.size()));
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
  state.entries.shrink_to_fit();
}

std::int64_t entry_note_id(const LNVFEntry& entry) { return object(entry).note_id; }

// ---- Documents ---------------------------------------------------------------------------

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
  auto& state = *Access::state(document);
  state.open = false;
  state.items.clear();
  state.changed.clear();
  state.read_as.clear();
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
  auto& state = notes_local::open_document_state(document);
  notes_local::Connection& connection = notes_local::connection_of(*state.database);
  std::int64_t now = current_time().epoch_ms();
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(*state.database);  // with the write lock held
  std::int64_t id = state.note_id;
  if (id == 0) {
    connection.statement("INSERT INTO notes DEFAULT VALUES").step();
    id = connection.last_insert_id();
    connection
        .statement(
            "INSERT INTO items(note_id, name, kind, first_text, value) "
            "VALUES(?, '', 3, NULL, ?)")
        .bind(1, id)
        .bind(2, now)
        .step();
  } else {
    connection.statement("UPDATE items SET value = ? WHERE note_id = ? AND name = ''")
        .bind(1, now)
        .bind(2, id)
        .step();
    if (connection.changes() == 0)
      fail(notes_error::kDocumentNotFound, notes_local::note_text(id) + " was deleted");
  }
  // A new document writes all its items; a stored one only those changed through it, and of
  // those only the ones that no other writer changed since this document read them: another
  // writer's value stands (this document takes it), and this one's waits for its next store.
  const bool all = state.note_id == 0;
  auto changed_meanwhile = [&](const std::string& name) {
    auto& row = connection.statement("SELECT kind, value FROM items WHERE note_id = ? AND name = ?");
    row.bind(1, id).bind(2, name);
    std::optional<ItemValues> now;
    if (row.step()) {
      now.emplace();
      if (!notes_local::decode(row.column_int(0), row.column_blob(1), &*now)) {
        row.reset();
        fail(notes_error::kDatabaseDamaged, connection.path() + ": item \"" + name + "\" of " +
                                                notes_local::note_text(id));
      }
    }
    row.reset();
    const std::optional<ItemValues>& before = state.read_as[name];
    if (now.has_value() == before.has_value() &&
        (!now || (now->kind == before->kind &&
                  notes_local::encode(*now) == notes_local::encode(*before))))
      return false;
    if (now)
      state.items[name] = std::move(*now);
    else
      state.items.erase(name);
    return true;
  };
  auto write = [&](const std::string& name, const ItemValues& item) {
    auto& insert = connection.statement(
        "INSERT INTO items(note_id, name, kind, first_text, value) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(note_id, name) DO UPDATE SET kind = excluded.kind, "
        "first_text = excluded.first_text, value = excluded.value");
    insert.bind(1, id).bind(2, name).bind(3, notes_local::kind_code(item.kind));
    if (notes_local::value_count(item) > 0) insert.bind(4, notes_local::value_text(item, 0));
    insert.bind_blob(5, notes_local::encode(item)).step();
  };
  if (all) {
    for (const auto& [name, item] : state.items) write(name, item);
  } else {
    for (const auto& name : state.changed) {
      if (changed_meanwhile(name)) continue;
      auto found = state.items.find(name);
      if (found != state.items.end()) {
        write(name, found->second);
      } else {
        connection.statement("DELETE FROM items WHERE note_id = ? AND name = ?")
            .bind(1, id)
            .bind(2, name)
            .step();
      }
    }
  }
  transaction.commit();
  state.note_id = id;
  state.modified_ms = now;
  state.changed.clear();
  state.read_as.clear();
}

void remove_document(LNDocument& document) {
  auto& state = object(document);
  if (state.note_id == 0) fail(notes_error::kDocumentNotFound, "a document never stored");
  notes_local::Connection& connection = notes_local::connection_of(*state.database);
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(*state.database);
  connection.statement("DELETE FROM notes WHERE note_id = ?").bind(1, state.note_id).step();
  if (connection.changes() == 0)
    fail(notes_error::kDocumentNotFound, notes_local::note_text(state.note_id));
  transaction.commit();
  state.open = false;
  state.items.clear();
  state.changed.clear();
  state.read_as.clear();
}

std::int64_t note_id(const LNDocument& document) { return object(document).note_id; }

LNDatetime modified_time(const LNDocument& document) {
  return LNDatetime(object(document).modified_ms);
}

// ---- Items -------------------------------------------------------------------------------

bool item_exists(const LNDocument& document, const LNString& name) {
  return notes_local::open_document_state(document).items.count(name.str()) > 0;
}

void read_text_item(LNDocument& document, const LNString& name, LNText& list) {
  auto& doc = Access::state(document);
  notes_local::open_document_state(document);
  notes_local::check_name(name);
  auto state = std::make_shared<notes_local::TextState>();
  state->document = doc;
  state->name = name.str();
  list = Access::make<LNText>(std::move(state));
}

namespace notes_local {

// Keeps the item as read, on its first change since the document was read or stored.
void remember_read_value(DocumentState& state, const std::string& name) {
  if (state.note_id == 0 || state.changed.count(name)) return;
  auto found = state.items.find(name);
  state.read_as[name] =
      found == state.items.end() ? std::nullopt : std::optional<ItemValues>(found->second);
}

void add_values(LNDocument& document, const LNString& name, const ItemValues& values,
                unsigned options) {
  auto& state = notes_local::open_document_state(document);
  notes_local::check_name(name);
  if (options != kItemReplace && options != kItemAddIfNone)
    fail(notes_error::kBadArgument, "item option " + std::to_string(options));
  if (options == kItemAddIfNone && state.items.count(name.str()))
    fail(notes_error::kItemExists, "\"" + name.str() + "\"");
  remember_read_value(state, name.str());
  state.items[name.str()] = values;
  state.changed.insert(name.str());
}

}  // namespace notes_local

void add_item(LNDocument& document, const LNString& name, const LNText& values, unsigned /*flags*/,
              unsigned options, unsigned /*reserved*/) {
  auto& list = object(values);
  ItemValues item;
  item.kind = ItemKind::kText;
  if (list.document) {
    // A bound list gives the values of its item, as texts.
    auto& source = *list.document;
    if (!source.open) fail(notes_error::kDocumentNotOpen);
    auto found = source.items.find(list.name);
    if (found != source.items.end())
      for (std::size_t i = 0; i < notes_local::value_count(found->second); ++i)
        item.texts.push_back(notes_local::value_text(found->second, i));
  } else {
    item.texts = list.values;
  }
  notes_local::add_values(document, name, item, options);
}

void add_item(LNDocument& document, const LNString& name, const LNNumbers& values,
              unsigned /*flags*/, unsigned options, unsigned /*reserved*/) {
  ItemValues item;
  item.kind = ItemKind::kNumber;
  item.numbers = object(values).values;
  notes_local::add_values(document, name, item, options);
}

void add_item(LNDocument& document, const LNString& name, const LNDatetimes& values,
              unsigned /*flags*/, unsigned options, unsigned /*reserved*/) {
  ItemValues item;
  item.kind = ItemKind::kDatetime;
  item.datetimes = object(values).values;
  notes_local::add_values(document, name, item, options);
}

void drop_item(LNDocument& document, const LNString& name) {
  auto& state = notes_local::open_document_state(document);
  if (!state.items.count(name.str())) fail(notes_error::kItemNotFound, "\"" + name.str() + "\"");
  notes_local::remember_read_value(state, name.str());
  state.items.erase(name.str());
  state.changed.insert(name.str());
}

std::vector<std::string> item_names(const LNDocument& document) {
  std::vector<std::string> names;
  for (const auto& [name, item] : notes_local::open_document_state(document).items)
    names.push_back(name);  // never the empty name of the modified time: it is not an item
  return names;
}

ItemValues item_values(const LNDocument& document, const LNString& name) {
  auto& state = notes_local::open_document_state(document);
  auto found = state.items.find(name.str());
  if (found == state.items.end()) fail(notes_error::kItemNotFound, "\"" + name.str() + "\"");
  return found->second;
}

void set_item_values(LNDocument& document, const LNString& name, const ItemValues& values) {
  notes_local::add_values(document, name, values, kItemReplace);
}

const char* item_kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::kText:
      return "text";
    case ItemKind::kNumber:
      return "number";
    case ItemKind::kDatetime:
      return "datetime";
  }
  return "text";
}

std::string items_json(const LNDocument& document) {
  auto& state = notes_local::open_document_state(document);
  nlohmann::json items = nlohmann::json::object();
  for (const auto& [name, item] : state.items) {
    nlohmann::json values = nlohmann::json::array();
    switch (item.kind) {
      case ItemKind::kText:
        for (const auto& text : item.texts) values.push_back(text);
        break;
      case ItemKind::kNumber:
        for (double number : item.numbers) values.push_back(number);
        break;
      case ItemKind::kDatetime:
        for (const auto& value : item.datetimes) values.push_back(value.to_iso());
        break;
    }
    items[name] = {{"kind", item_kind_name(item.kind)}, {"values", std::move(values)}};
  }
  // Texts are bytes; any that are not UTF-8 are shown with U+FFFD rather than failing.
  return items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
