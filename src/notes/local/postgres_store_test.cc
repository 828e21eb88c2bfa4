// What the PostgreSQL store does where the file's cases speak of the file itself: a database
// dropped and made again under a running monitor, a lock of another session waited out until
// the stop, the database's name as the layer gives it.
#include <chrono>
#include <thread>

#include "notes/database_lease.h"
#include "notes/local/test_fixture.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "notes/page_records.h"
#include "notes/postgres/connection.h"
#include "schema/server_document.h"

namespace {

class PostgresStoreTest : public NotesTest {
 protected:
  void SetUp() override {
    if (!on_postgres()) use_postgres();
    NotesTest::SetUp();
  }

  // A session of its own on the cluster's "postgres" database.
  static notes_postgres::Result admin_sql(const std::string& statement) {
    notes_postgres::ConnectionOptions options;
    options.conninfo = testing_support::PostgresCluster::shared().conninfo();
    options.label = "cluster";
    notes_postgres::Connection session(options);
    return session.exec(statement);
  }

  // The test's database dropped (its sessions ended) and made again with the layer's tables.
  void drop_and_make_again() {
    std::string name = database_name();
    admin_sql("DROP DATABASE " + name + " WITH (FORCE)");
    testing_support::PostgresCluster::shared().create_database(name);
    create_database("monitor.db");
  }

  std::string database_name() const {
    return conninfo_.substr(conninfo_.find("dbname=") + 7);
  }
};

// Every write after the drop fails until the database is opened again: the first one finds
// the connection gone, the next ones the other store; nothing is written to the new one.
TEST_F(PostgresStoreTest, ADatabaseDroppedAndMadeAgainIsNoticedAndNotWritten) {
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "1", kSetTextFlags);
  drop_and_make_again();
  unsigned long code = 0;
  for (int tries = 0; tries < 50; ++tries) {
    code = thrown_code([&] { store_document(doc, kNoOptions); });
    if (code != notes_error::kDatabaseUnreachable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reconnect's backoff
  }
  EXPECT_EQ(code, notes_error::kDatabaseReplaced) << message(code);
  EXPECT_NE(message(code).find("monitor.db is no longer the database opened"), std::string::npos);
  EXPECT_EQ(other_session_text("SELECT count(*) FROM notes"), "0");
  // Let go and opened again, the database is the new one, and that is said once.
  release_database_file(db_);
  LNViewFolder view;
  open_view(db_, "(servers)", view);
  EXPECT_TRUE(database_file_changed(db_));
  EXPECT_FALSE(database_file_changed(db_));
  refresh_view(view, kNoOptions);
  EXPECT_EQ(view_entry_count(view), 0u);
}

TEST_F(PostgresStoreTest, AWaitForAnotherSessionsWriteLockEndsAtTheStop) {
  std::int64_t id = add_server({{"server", "mail1"}});
  OtherWriteLock lock(dir_.file("monitor.db"), conninfo_);
  auto start = std::chrono::steady_clock::now();
  set_busy_stop(db_, [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  });
  LNDocument doc = open_note(id);  // readers are never held up
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "1", kSetTextFlags);
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kDatabaseBusy);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(4)) << "busy_timeout_ms is 5 s: the stop ended it";
  lock.end();
  set_busy_stop(db_, {});
  store_document(doc, kNoOptions);
  LNDocument stored = open_note(id);
  EXPECT_EQ(text_of(stored, "status"), "1");
}

// A write that the server refuses (a trigger of the administrator's) fails the store of its
// own document only, whether its failure comes back with the next statement of the store or
// with its end: in a write transaction of several stores, the others go in with the commit;
// a store of its own keeps the document's changes, which its next store writes.
TEST_F(PostgresStoreTest, AWriteRefusedByTheServerFailsItsOwnStoreOnly) {
  {
    notes_postgres::ConnectionOptions options;
    options.conninfo = conninfo_;
    options.label = "administrator";
    notes_postgres::Connection admin(options);
    admin.exec(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN "
        "IF NEW.name = 'refused'::bytea THEN RAISE EXCEPTION 'no such item here'; END IF; "
        "RETURN NEW; END $body$");
    admin.exec(
        "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON items FOR EACH ROW "
        "EXECUTE FUNCTION refuse()");
  }
  // As another connection reads it: what was committed.
  LNDatabase other;
  find_database("monitor.db", "", other);
  open_database(other);
  auto status_of = [&](std::int64_t id) {
    LNDocument doc;
    open_document_by_id(other, id, doc);
    LNText status;
    read_text_item(doc, "status", status);
    return text_value(status, 0).str();
  };
  // With a check recorded, a read of the history follows the item writes in the store; without
  // one, the store's end is the first statement that waits.
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "a check recorded" : "no check recorded");
    std::vector<std::int64_t> ids = {add_server({{"server", "mail1"}, {"status", "5"}}),
                                     add_server({{"server", "mail2"}, {"status", "5"}}),
                                     add_server({{"server", "hub"}, {"status", "5"}})};
    std::vector<LNDocument> docs;
    for (std::int64_t id : ids) {
      docs.push_back(open_note(id));
      LNText status;
      read_text_item(docs.back(), "status", status);
      set_text(status, "1", kSetTextFlags);
      if (recorded) record_check(db_, HistoryCheck{id, current_time(), "1", 12, {}});
    }
    LNText refused;
    append_text(refused, "x");
    add_item(docs[1], "refused", refused, kItemFlags, kItemReplace, kReserved);
    {
      WriteTransaction write(db_);
      EXPECT_NO_THROW(store_document(docs[0], kNoOptions));
      unsigned long code = thrown_code([&] { store_document(docs[1], kNoOptions); });
      EXPECT_EQ(code, notes_error::kDatabaseFailure) << message(code);
      EXPECT_NE(message(code).find("no such item here"), std::string::npos) << message(code);
      EXPECT_NO_THROW(store_document(docs[2], kNoOptions));
      ASSERT_TRUE(write.open());
      write.commit();
    }
    EXPECT_EQ(status_of(ids[0]), "1");
    EXPECT_EQ(status_of(ids[1]), "5");
    EXPECT_EQ(status_of(ids[2]), "1");

    // On its own: refused again, its changes kept; stored once the item is let go.
    EXPECT_EQ(thrown_code([&] { store_document(docs[1], kNoOptions); }),
              notes_error::kDatabaseFailure);
    EXPECT_EQ(status_of(ids[1]), "5");
    drop_item(docs[1], "refused");
    EXPECT_NO_THROW(store_document(docs[1], kNoOptions));
    EXPECT_EQ(status_of(ids[1]), "1");
    EXPECT_EQ(other_session_text("SELECT count(*) FROM items WHERE name = 'refused'::bytea"),
              "0");
  }
}

// The database let go between two cycles keeps its session, idle, for the next open; one that
// ended meanwhile (the server restarted, an administrator ended it) is made again there, and
// nothing is lost or taken for another database.
TEST_F(PostgresStoreTest, TheSessionIsKeptAcrossAReleaseAndMadeAgainWhenItEnded) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "5"}});
  auto sessions = [&] {
    return other_session_text(
        "SELECT coalesce(string_agg(pid::text, ','), '') FROM pg_stat_activity "
        "WHERE datname = current_database() AND application_name = 'sentrel' "
        "AND pid <> pg_backend_pid()");
  };
  auto store_status = [&](const char* value) {
    LNDocument doc = open_note(id);
    LNText status;
    read_text_item(doc, "status", status);
    set_text(status, value, kSetTextFlags);
    store_document(doc, kNoOptions);
    return text_of(doc, "status");
  };
  const std::string first = sessions();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.find(','), std::string::npos) << first;
  release_database_file(db_);
  EXPECT_EQ(sessions(), first) << "kept while let go";
  EXPECT_EQ(store_status("1"), "1");
  EXPECT_EQ(sessions(), first) << "and gone on with";
  EXPECT_FALSE(database_file_changed(db_));

  release_database_file(db_);
  EXPECT_EQ(other_session_text("SELECT pg_terminate_backend(" + first + ", 5000)::text"), "true");
  EXPECT_EQ(store_status("2"), "2");
  const std::string second = sessions();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_FALSE(database_file_changed(db_)) << "the same database, on a new session";
  release_database_file(db_);
  LNDatabase other;
  find_database("monitor.db", "", other);
  open_database(other);
  LNDocument stored;
  open_document_by_id(other, id, stored);
  EXPECT_EQ(text_of(stored, "status"), "2");
}

TEST_F(PostgresStoreTest, TheDatabaseIsNamedAsNotesConfNamesIt) {
  EXPECT_EQ(database_path(db_), "monitor.db");
  check_database(db_);
  // A copy and a restore of the database itself is refused.
  EXPECT_EQ(thrown_code([&] { restore_database(db_, "monitor.db"); }), notes_error::kBadArgument);
}

}  // namespace

namespace {

// A lease of the database fences every write of the layer: while it is current, stores and
// page records go in (the records with its epoch); once another monitor has taken the lease,
// a store, a page record and a mark of pages done fail with kLeaseNotHeld and write nothing.
TEST_F(PostgresStoreTest, AWriterWhoseLeaseWasTakenOverWritesNothing) {
  std::int64_t id = add_server({{"server", "mail1"}});
  std::unique_ptr<DatabaseLease> lease = open_database_lease(db_, "mon-a", 5000);
  ASSERT_NE(lease, nullptr);
  ASSERT_TRUE(lease->try_acquire().acquired);
  LNDocument doc = open_note(id);
  LNText status;
  read_text_item(doc, "status", status);
  set_text(status, "2", kSetTextFlags);
  PageRecord page;
  page.id = new_page_id();
  page.server = "mail1";
  page.command = "serveralert.cmd mail1";
  page.message = "server";
  store_document_with_pages(doc, {page}, {});
  EXPECT_EQ(other_session_text("SELECT epoch FROM pages"), std::to_string(lease->epoch()));

  // The lease run out (by the database's clock) and taken by another monitor.
  other_session_text(
      "UPDATE sentrel_lease SET expires_at = clock_timestamp() - interval '1 s' RETURNING 1");
  LNDatabase other;
  find_database("monitor.db", "", other);
  open_database(other);
  std::unique_ptr<DatabaseLease> taker = open_database_lease(other, "mon-b", 5000);
  LeaseAttempt taken = taker->try_acquire();
  ASSERT_TRUE(taken.acquired);
  EXPECT_EQ(taken.previous_holder, "mon-a");
  EXPECT_EQ(taken.state.epoch, 2);

  set_text(status, "3", kSetTextFlags);
  PageRecord late = page;
  late.id = new_page_id();
  EXPECT_EQ(thrown_code([&] { store_document_with_pages(doc, {late}, {page.id}); }),
            notes_error::kLeaseNotHeld);
  EXPECT_EQ(thrown_code([&] { store_document(doc, kNoOptions); }), notes_error::kLeaseNotHeld);
  EXPECT_EQ(thrown_code([&] { mark_pages_done(db_, {page.id}); }), notes_error::kLeaseNotHeld);
  EXPECT_EQ(other_session_text("SELECT count(*) FROM pages WHERE done_ms IS NULL"), "1");
  EXPECT_EQ(other_session_text("SELECT count(*) FROM pages"), "1");
  LNDocument stored;
  open_document_by_id(other, id, stored);
  EXPECT_EQ(item_values(stored, "status").texts, std::vector<std::string>{"2"});
  // The new holder writes.
  mark_pages_done(other, {page.id});
  EXPECT_EQ(other_session_text("SELECT count(*) FROM pages WHERE done_ms IS NULL"), "0");
  close_database(other);
}

}  // namespace
