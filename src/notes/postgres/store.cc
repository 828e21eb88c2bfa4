#include "notes/postgres/store.h"

#include <algorithm>

#include "notes/local/session.h"
#include "notes/local/sqlite_store.h"
#include "notes/local/store_copy.h"
#include "notes/notes_errors.h"
#include "notes/postgres/lease.h"
#include "notes/postgres/store_connection.h"

namespace notes_postgres {
namespace {

using notes_local::fail;

constexpr const char* kFormat = "1";

// The tables, each statement on its own (a statement with values runs one command).
constexpr const char* kSchema[] = {
    "CREATE TABLE sentrel_meta(key text COLLATE \"C\" PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE sentrel_commits(one boolean PRIMARY KEY DEFAULT true CHECK (one), "
    "count bigint NOT NULL)",
    "CREATE SEQUENCE note_ids AS bigint MINVALUE 1",
    "CREATE TABLE notes(note_id bigint PRIMARY KEY)",
    "CREATE TABLE items(note_id bigint NOT NULL REFERENCES notes(note_id) ON DELETE CASCADE, "
    "name bytea NOT NULL, kind integer NOT NULL, first_text bytea, value bytea NOT NULL, "
    "PRIMARY KEY(note_id, name))",
    "CREATE INDEX forms ON items(first_text, note_id) WHERE name = 'form'",
    "CREATE TABLE views(name text COLLATE \"C\" PRIMARY KEY, form text COLLATE \"C\" NOT NULL, "
    "sort_item text COLLATE \"C\" NOT NULL)",
    "CREATE TABLE agents(name text COLLATE \"C\" PRIMARY KEY, program text NOT NULL, "
    "arguments text NOT NULL)",
    // The page records (page_records.h), as in the file; their texts are bytes, as the
    // documents' items are.
    "CREATE TABLE pages(seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "page_id text COLLATE \"C\" NOT NULL UNIQUE, decided_ms bigint NOT NULL, "
    "epoch bigint NOT NULL, server bytea NOT NULL, recovery integer NOT NULL, "
    "agent bytea NOT NULL, command bytea NOT NULL, message bytea NOT NULL, done_ms bigint)",
    "CREATE INDEX pages_pending ON pages(seq) WHERE done_ms IS NULL",
    "CREATE INDEX pages_done ON pages(done_ms) WHERE done_ms IS NOT NULL",
    // The history (notes_history.h), as in the file; the statistics' names and the statuses
    // are bytes, as the documents' items are.
    "CREATE TABLE history_statistics(stat_id bigint PRIMARY KEY, name bytea NOT NULL UNIQUE)",
    "CREATE TABLE history_recent(note_id bigint NOT NULL, at_ms bigint NOT NULL, "
    "status bytea NOT NULL, response_ms bigint, statistics bytea NOT NULL, "
    "PRIMARY KEY(note_id, at_ms))",
    "CREATE TABLE history_raw(note_id bigint NOT NULL, hour bigint NOT NULL, "
    "results bytea NOT NULL, PRIMARY KEY(note_id, hour))",
    "CREATE TABLE history_hourly(note_id bigint NOT NULL, hour bigint NOT NULL, "
    "checks bigint NOT NULL, answered bigint NOT NULL, covered_ms bigint NOT NULL, "
    "up_ms bigint NOT NULL, least_ms double precision NOT NULL, "
    "mean_ms double precision NOT NULL, greatest_ms double precision NOT NULL, "
    "statistics bytea NOT NULL, PRIMARY KEY(note_id, hour))",
    "CREATE INDEX history_hourly_age ON history_hourly(hour)",
    "CREATE INDEX history_raw_age ON history_raw(hour)",
    "CREATE TABLE history_events(note_id bigint NOT NULL, at_ms bigint NOT NULL, "
    "status bytea NOT NULL, PRIMARY KEY(note_id, at_ms))",
    "CREATE INDEX history_events_age ON history_events(at_ms)",
    "INSERT INTO sentrel_commits(count) VALUES(0)",
    "INSERT INTO views VALUES('(servers)', 'server', 'server')",
};

// The tables of the layer, by the names an open looks for.
constexpr const char* kTables =
    "{sentrel_meta,sentrel_commits,note_ids,notes,items,views,agents,pages,history_statistics,"
    "history_recent,history_raw,history_hourly,history_events}";

ConnectionOptions options_for(const std::string& name, const std::string& conninfo) {
  const auto& settings = notes_local::active_session().settings;
  ConnectionOptions options;
  options.conninfo = conninfo;
  options.label = name;
  options.timeout_ms = std::max(5000, settings.busy_timeout_ms);
  return options;
}

}  // namespace

PostgresStore::PostgresStore(std::string name, std::string conninfo)
    : name_(std::move(name)), conninfo_(std::move(conninfo)) {}

std::unique_ptr<StoreConnection> PostgresStore::connect(bool read_only, bool keep, bool* kept) {
  const int busy_timeout_ms = notes_local::active_session().settings.busy_timeout_ms;
  std::unique_ptr<StoreConnection> connection;
  std::unique_ptr<Connection> session = std::move(kept_);
  if (kept) *kept = false;
  if (keep && session && kept_fenced_ == (fence_ != nullptr)) {
    try {
      connection = std::make_unique<StoreConnection>(name_, std::move(session),
                                                     busy_timeout_ms, read_only);
      if (kept) *kept = true;
    } catch (unsigned long) {
      // The kept session had ended (and said so): a new one.
    }
  }
  if (!connection) {
    // A monitor's connections once it took the lease: the lease's bounds, so that a write
    // on a dead path fails before the active's deadline rather than long after it.
    ConnectionOptions options = fence_ ? lease_connection_options(conninfo_, name_, lease_ms_)
                                       : options_for(name_, conninfo_);
    connection = std::make_unique<StoreConnection>(name_, std::move(options), busy_timeout_ms,
                                                   read_only);
  }
  if (fence_) connection->set_fence(fence_);
  connection->pq().connect();
  return connection;
}

void PostgresStore::create() {
  auto connection = connect(false);
  Connection& pq = connection->pq();
  Transaction transaction(pq);
  // Of two creates at once, the second waits here for the first, then finds its tables.
  pq.exec("SELECT pg_advisory_xact_lock(hashtext('sentrel create'))");
  Result found = pq.exec(
      "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')");
  if (found.integer(0, 0) != 0) {
    Result ours = pq.exec("SELECT to_regclass('sentrel_meta') IS NOT NULL");
    fail(notes_error::kDatabaseExists,
         name_ + (ours.boolean(0, 0) ? "" : " (the database holds tables of another kind)"));
  }
  for (const char* statement : kSchema) pq.exec(statement);
  pq.exec("INSERT INTO sentrel_meta VALUES('format', $1)", {kFormat});
  pq.exec("INSERT INTO sentrel_meta VALUES('store_id', gen_random_uuid()::text)");
  transaction.commit();
}

std::string PostgresStore::check_format(StoreConnection& connection) const {
  Connection& pq = connection.pq();
  Result tables = pq.exec(
      "SELECT count(*) FROM unnest($1::text[]) AS t(name) WHERE to_regclass(t.name) IS NOT NULL",
      {kTables});
  if (tables.integer(0, 0) != 13)
    fail(notes_error::kNotADatabase, name_ + " (it lacks the Notes tables)");
  Result meta = pq.exec(
      "SELECT (SELECT value FROM sentrel_meta WHERE key = 'format'), "
      "(SELECT value FROM sentrel_meta WHERE key = 'store_id')");
  if (meta.is_null(0, 0) || meta.text(0, 0) != kFormat)
    fail(notes_error::kNotADatabase, name_ + " (unknown format)");
  if (meta.is_null(0, 1)) fail(notes_error::kNotADatabase, name_ + " (it lacks its store id)");
  return meta.text(0, 1);
}

std::unique_ptr<notes_local::Connection> PostgresStore::open(
    Mode mode, const std::function<bool()>& busy_stop) {
  bool kept = false;
  auto connection = connect(mode != Mode::kReadWrite, true, &kept);
  if (busy_stop) connection->set_busy_stop(busy_stop);
  std::string id;
  try {
    id = check_format(*connection);
  } catch (unsigned long code) {
    // The kept session was lost meanwhile (a restart of the server, the database dropped):
    // a new one, at once.
    if (!kept || code != notes_error::kDatabaseUnreachable) throw;
    connection = connect(mode != Mode::kReadWrite);
    if (busy_stop) connection->set_busy_stop(busy_stop);
    id = check_format(*connection);
  }
  another_than_before_ = !store_id_.empty() && id != store_id_;
  store_id_ = id;
  opened_ = connection.get();
  return connection;
}

void PostgresStore::replaced() const {
  fail(notes_error::kDatabaseReplaced,
       name_ +
           " is no longer the database opened (it was dropped and made again, or its tables "
           "were); nothing was written to it. Put a copy back with sentrel-admin restore");
}

void PostgresStore::check_same() const {
  if (!opened_) replaced();
  if (opened_->writing()) {
    if (opened_->store_id_at_write() != store_id_) replaced();
    return;
  }
  Result row;
  try {
    row = opened_->pq().exec("SELECT value FROM sentrel_meta WHERE key = 'store_id'");
  } catch (unsigned long code) {
    if (code == notes_error::kDatabaseFailure) replaced();  // no table of that name now
    throw;
  }
  if (row.rows() != 1 || row.text(0, 0) != store_id_) replaced();
}

bool PostgresStore::same_as(const Store& other) const {
  auto* database = dynamic_cast<const PostgresStore*>(&other);
  return database && !store_id_.empty() && database->store_id_ == store_id_;
}

// The sequence's next value: never given again, even by a transaction rolled back.
std::int64_t PostgresStore::give_note_id(notes_local::Connection& connection) {
  auto& insert = connection.statement(
      "INSERT INTO notes(note_id) VALUES(nextval('note_ids')) RETURNING note_id");
  insert.step();
  std::int64_t id = insert.column_int(0);
  insert.reset();
  return id;
}

std::int64_t PostgresStore::given_note_ids(notes_local::Connection& connection) {
  auto& given = connection.statement(
      "SELECT GREATEST((SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM note_ids), "
      "(SELECT COALESCE(max(note_id), 0) FROM notes))");
  given.step();
  std::int64_t highest = given.column_int(0);
  given.reset();
  return highest;
}

void PostgresStore::raise_note_ids(notes_local::Connection& connection, std::int64_t highest) {
  notes_local::Transaction transaction(connection, true);
  if (given_note_ids(connection) < highest)
    connection.statement("SELECT setval('note_ids', ?)").bind(1, highest).step();
  transaction.commit();
}

void PostgresStore::release(notes_local::Connection& connection) {
  if (opened_ == &connection) opened_ = nullptr;
  // The session stays for the next open (one at a time: an older one kept ends here).
  auto* store_connection = dynamic_cast<StoreConnection*>(&connection);
  if (!store_connection) return;
  std::unique_ptr<Connection> session = store_connection->give_up_session();
  if (!session) return;
  kept_ = std::move(session);
  kept_fenced_ = fence_ != nullptr;
}

void PostgresStore::check(notes_local::Connection& connection) {
  auto& database = static_cast<StoreConnection&>(connection);
  if (check_format(database) != store_id_) replaced();
  // The tables' own rules hold by their constraints; a modified time is a note's number.
  Result bad = database.pq().exec(
      "SELECT n.note_id FROM notes n LEFT JOIN items i ON i.note_id = n.note_id AND i.name = '' "
      "WHERE i.note_id IS NULL OR encode(i.value, 'escape') !~ '^-?[0-9]+$' LIMIT 1");
  if (bad.rows() != 0)
    fail(notes_error::kDatabaseDamaged,
         name_ + " (note " + bad.text(0, 0) + " has no modified time)");
}

namespace {

// The tables read through `source`, in one snapshot, into the new SQLite file open on
// `file`, with its note-id sequence at what the database has given.
void copy_to_file(notes_local::Store& store, notes_local::Connection& source,
                  notes_local::SqliteConnection& file) {
  bool began = source.begin_reads();
  try {
    std::int64_t given = store.given_note_ids(source);
    notes_local::Transaction transaction(file, true);
    notes_local::empty_tables(file);
    notes_local::copy_tables(source, file);
    file.statement("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'notes'")
        .bind(1, given)
        .step();
    if (file.changes() == 0)
      file.statement("INSERT INTO sqlite_sequence(name, seq) VALUES('notes', ?1)")
          .bind(1, given)
          .step();
    transaction.commit();
  } catch (...) {
    if (began) source.end_reads();
    throw;
  }
  if (began) source.end_reads();
}

}  // namespace

void PostgresStore::backup(notes_local::Connection& source, const std::string& path) {
  notes_local::SqliteStore file(path);
  file.create();  // a new file (never an existing one), in the layer's format
  platform::FileIdentity made;
  platform::file_identity(path, &made);
  try {
    notes_local::SqliteConnection copy(path, notes_local::SqliteConnection::Mode::kReadWrite,
                                       notes_local::active_session().settings.busy_timeout_ms);
    copy_to_file(*this, source, copy);
  } catch (...) {
    if (notes_local::sqlite_format::remove_if_made(path, made)) {
      std::remove((path + "-wal").c_str());
      std::remove((path + "-shm").c_str());
    }
    throw;
  }
}

std::unique_ptr<notes_local::Connection> PostgresStore::stage(
    notes_local::Connection& connection) {
  auto staged = std::make_unique<notes_local::SqliteConnection>(
      ":memory:", notes_local::SqliteConnection::Mode::kCreate,
      notes_local::active_session().settings.busy_timeout_ms);
  {
    notes_local::Transaction transaction(*staged, true);
    notes_local::sqlite_format::make_tables(*staged);
    transaction.commit();
  }
  copy_to_file(*this, connection, *staged);
  return staged;
}

// In one transaction, with the write lock: the store checked to be the one opened, its
// tables emptied and the copy's put in, and the sequence raised above every id the database,
// this process and the copy have given.
std::int64_t PostgresStore::restore(notes_local::Connection& live,
                                    notes_local::Connection& staged,
                                    std::int64_t highest_known) {
  notes_local::Transaction transaction(live, true);
  check_same();
  std::int64_t highest = std::max(given_note_ids(live), highest_known);
  auto& copied = staged.statement(
      "SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'notes'), 0), "
      "COALESCE((SELECT max(note_id) FROM notes), 0))");
  copied.step();
  highest = std::max(highest, copied.column_int(0));
  copied.reset();
  // A copy of the file format before the history comes in as the current one.
  notes_local::sqlite_format::upgrade(notes_local::sqlite_connection(staged));
  notes_local::empty_tables(live);
  notes_local::copy_tables(staged, live);
  live.statement("SELECT setval('note_ids', GREATEST(?1, 1), ?1 > 0)").bind(1, highest).step();
  transaction.commit();
  return highest;
}

}  // namespace notes_postgres
