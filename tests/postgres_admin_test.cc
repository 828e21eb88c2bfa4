// sentrel-admin on a database kept in PostgreSQL (notes.conf's [databases]): the real binary
// on the test process's own cluster, and a farm moved from a file to PostgreSQL and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "notes/page_records.h"
#include "notes/postgres/connection.h"
#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace {

using testing_support::CommandResult;
using testing_support::run_command;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr std::int64_t kHourMs = 3600 * 1000;

// Each test gets a PostgreSQL database of its own on the shared cluster and a temporary directory
// that serves as NOTES_DATA. The notes.conf written there maps the one name pg.db to that
// database; other names, such as first.db, are files in the directory. admin(), ok() and
// make_farm() go through the sentrel-admin binary, while add_pages_and_history() and records()
// open the same databases through the library inside the test process.
class PostgresAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is named after the running test. InitMakesTheSchemaOnlyInAnEmptyDatabase
    // becomes a_initmakestheschemaonlyinanemptydatabase, which needs no quoting in SQL or in the
    // connection string.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast matters because isalnum is undefined for a negative char.
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    // The cut keeps the name at 52 characters at most, below PostgreSQL's limit of 63 bytes. Two
    // tests whose names agree in their first 50 characters would get the same database name.
    name = "a_" + name.substr(0, 50);
    auto& cluster = testing_support::PostgresCluster::shared();
    cluster.create_database(name);
    conninfo_ = cluster.conninfo(name);
    dir_.write("notes.conf", "[databases]\npg.db = " + conninfo_ + "\n");
  }

  // Takes the arguments by value because the path of the binary is inserted in front of them.
  CommandResult admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
    return run_command(arguments, "", {{"NOTES_DATA", dir_.path()}});
  }

  // For commands that must succeed. It uses EXPECT because gtest's ASSERT macros cannot stand in a
  // function that returns a value, so after a failure the test goes on with whatever was printed.
  std::string ok(const std::vector<std::string>& arguments) {
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // A statement of a session of its own on the test's database.
  notes_postgres::Result sql(const std::string& statement) {
    notes_postgres::ConnectionOptions options;
    options.conninfo = conninfo_;
    options.label = "test";
    // The session ends when this function returns, yet callers read the result afterwards, so the
    // result has to hold its rows by itself.
    notes_postgres::Connection session(options);
    return session.exec(statement);
  }

  // A farm with every kind of item, two agents, and its highest note id removed (given all
  // the same: it never comes back).
  void make_farm(const std::string& db) {
    ok({"init", db});
    // The order of the adds fixes the note ids that the other helpers and tests rely on: mail1 is
    // 1, hub 2, Zed 3, alpha 4 and gone 5.
    ok({"add", db, "server=mail1", "status=1", "last_check:datetime=2026-12-21T07:30:00.123Z",
        "response_ms:number=12.5", "stat_result=Users=42", "stat_result=Load=3"});
    ok({"add", db, "server=hub", "status=99", "note=caf\xc3\xa9 \"quoted\""});
    ok({"add", db, "server=Zed", "status="});
    ok({"add", db, "server=alpha"});
    std::string gone = ok({"add", db, "server=gone"});
    // add prints the new id and a line break ("5\n"), so the last character is cut off to leave
    // the bare id.
    ok({"remove", db, gone.substr(0, gone.size() - 1)});
    ok({"agent", db, "(Server Alert)", "--", "/bin/echo", "a b", "$HOME"});
    ok({"agent", db, "(Recovery)", "--", "/bin/true"});
  }

  // Gives the farm's mail1 and hub page records (one of them done, one holding bytes beyond
  // ASCII) and checks over the last three hours: rolled up, raw, events and a hold.
  void add_pages_and_history(const std::string& db) {
    // Points the library in this process at the directory the binary is given. It has to be set
    // before the session starts and last until the session has ended.
    ScopedEnv env("NOTES_DATA", dir_.path());
    LNNotesSession session;
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    {
      // The inner block makes the database and document handles go out of scope before
      // end_session.
      LNDatabase database;
      find_database(db, "", database);
      open_database(database);
      const std::int64_t now = current_time().epoch_ms();
      std::vector<PageRecord> pages;
      // Makes three pages, each decided one second before the one ahead of it: mail1 at now -
      // 1000, hub at now - 2000 and a recovery page for mail1 at now - 3000. pages.size() is the
      // index of the page being made, since it is pushed last.
      for (const std::string server : {"mail1", "hub", "mail1"}) {
        PageRecord page;
        page.id = new_page_id();
        page.decided_ms = now - 1000 * static_cast<std::int64_t>(pages.size() + 1);
        page.server = server;
        page.recovery = pages.size() == 2;
        page.agent = "(Server Alert)";
        page.command = "serveralert.cmd " + server + " caf\xc3\xa9";
        page.message = pages.size() == 1 ? "Users is 42" : "server";
        pages.push_back(page);
      }
      LNDocument document;
      // Note 1 is mail1. All three pages are stored along with this one document, the page for hub
      // too.
      open_document_by_id(database, 1, document);
      store_document_with_pages(document, pages, {});
      close_document(document);
      // Only the hub page is marked, which leaves the 2 pending and 1 done that the round trip
      // test looks for.
      mark_pages_done(database, {pages[1].id});
      std::vector<HistoryCheck> checks;
      // Twelve steps of 15 minutes, from three hours ago to 15 minutes ago, with one check for
      // each of notes 1 and 2 at every step.
      for (std::int64_t at = now - 3 * kHourMs; at < now; at += kHourMs / 4) {
        // The state of mail1 follows the parity of the clock hour. The steps span 2 hours 45
        // minutes and so touch at least three clock hours, which gives both states whatever time
        // the test runs. A check that is not up has no response time.
        bool up = (at / kHourMs) % 2 == 0;
        checks.push_back(HistoryCheck{1, LNDatetime(at), up ? "1" : "2",
                                      up ? std::optional<std::uint32_t>(12) : std::nullopt,
                                      {{"Users", 40.5}, {"Load", 3}}});
        checks.push_back(HistoryCheck{2, LNDatetime(at + 7), "1", 30, {}});
      }
      fill_history(database, checks, LNDatetime(now));
      record_hold(database, 2, LNDatetime(now), "maintenance");
      keep_history(database, LNDatetime(now), 1000);
      close_database(database);
    }
    end_session(session, kReserved);
  }

  // What the database keeps beside its documents, as text: its page records (each one's
  // fields, done or pending) and the history of its first four notes.
  std::string records(const std::string& db) {
    // The text built here is compared between databases, so anything printed must survive a backup
    // and restore unchanged. Nothing that depends on the database's name or kind may be added to
    // it.
    ScopedEnv env("NOTES_DATA", dir_.path());
    LNNotesSession session;
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    // Declared outside the block so that the text outlives the database handle and the session.
    std::ostringstream text;
    {
      LNDatabase database;
      find_database(db, "", database);
      open_database_read_only(database);
      PageRecordCounts counts = page_record_counts(database);
      text << "pages " << counts.pending << " pending, " << counts.done << " done\n";
      for (const PageRecord& page : pending_pages(database)) text << "pending " << page.id << "\n";
      // The reader is given the database's path and not the open handle.
      HistoryReader reader(database_path(database));
      // The limit of 10 is above the two pages of mail1 and the one of hub, so none is cut off. Of
      // done_ms only whether it is set goes into the text.
      for (const std::string server : {"mail1", "hub"})
        for (const PageRecord& page : recent_pages(reader, server, 10))
          text << page.id << " " << page.decided_ms << " " << page.epoch << " " << page.server
               << " " << page.recovery << " " << page.agent << " " << page.command << " "
               << page.message << " " << (page.done_ms != 0) << "\n";
      // The range runs from the epoch to an hour from now, so everything recorded falls well
      // inside it. Later calls have a later end but still find the same entries, which keeps the
      // texts comparable.
      const LNDatetime from(0), to(current_time().epoch_ms() + kHourMs);
      // These are the four notes make_farm leaves in place. Notes 3 and 4 are given no history by
      // add_pages_and_history.
      for (std::int64_t id = 1; id <= 4; ++id) {
        for (const HistoryCheck& check : reader.results(id, from, to)) {
          // A check without a response time is printed as 0.
          text << "check " << id << " " << check.at.epoch_ms() << " " << check.status << " "
               << check.response_ms.value_or(0);
          for (const HistoryValue& value : check.statistics)
            text << " " << value.name << "=" << value.value;
          text << "\n";
        }
        for (const HistoryHour& hour : reader.hours(id, from, to)) {
          text << "hour " << id << " " << hour.start.epoch_ms() << " " << hour.checks << " "
               << hour.answered << " " << hour.covered_ms << " " << hour.up_ms << " "
               << hour.least_ms << " " << hour.mean_ms << " " << hour.greatest_ms;
          for (const HistorySpread& spread : hour.statistics)
            text << " " << spread.name << ":" << spread.count << "/" << spread.least << "/"
                 << spread.mean << "/" << spread.greatest;
          text << "\n";
        }
        for (const HistoryEvent& event : reader.events(id, from, to))
          text << "event " << id << " " << event.at.epoch_ms() << " " << event.status << "\n";
        for (const HistoryEvent& hold : reader.holds(id, from, to))
          text << "hold " << id << " " << hold.at.epoch_ms() << " " << hold.status << "\n";
      }
      close_database(database);
    }
    end_session(session, kReserved);
    return text.str();
  }

  TempDir dir_;
  std::string conninfo_;
};

// With its documents go its page records and its history, both ways.
TEST_F(PostgresAdminTest, AFarmGoesFromAFileToPostgresqlAndBackByteEqual) {
  make_farm("first.db");
  add_pages_and_history("first.db");
  std::string exported = ok({"export", "first.db"});
  std::string agents = ok({"agents", "first.db", "--json"});
  std::string kept = records("first.db");
  ASSERT_NE(exported, "");
  // These four conditions make sure the reference text really holds pages, hourly sums, raw checks
  // and a hold. Without them, the comparisons below could pass on texts that lack a whole kind of
  // record.
  ASSERT_NE(kept.find("pages 2 pending, 1 done"), std::string::npos) << kept;
  ASSERT_NE(kept.find("hour 1 "), std::string::npos) << kept;
  ASSERT_NE(kept.find("check 2 "), std::string::npos) << kept;
  ASSERT_NE(kept.find("hold 2 "), std::string::npos) << kept;
  ok({"backup", "first.db", "from-file.db"});

  ok({"init", "pg.db"});
  // pg.db has just been made by init, and the restore replaces its content with the copy's.
  ok({"restore", "pg.db", "from-file.db", "--force"});
  EXPECT_EQ(ok({"export", "pg.db"}), exported);
  EXPECT_EQ(ok({"agents", "pg.db", "--json"}), agents);
  EXPECT_EQ(ok({"show", "pg.db"}), ok({"show", "first.db"}));  // the view's order too
  ok({"check", "pg.db"});
  EXPECT_EQ(records("pg.db"), kept);

  // A backup of the PostgreSQL database is an ordinary database file: it can be checked and read
  // directly, before anything is restored from it.
  ok({"backup", "pg.db", "from-pg.db"});
  ok({"check", "from-pg.db"});
  EXPECT_EQ(records("from-pg.db"), kept);
  ok({"init", "second.db"});
  ok({"restore", "second.db", "from-pg.db", "--force"});
  EXPECT_EQ(ok({"export", "second.db"}), exported);
  EXPECT_EQ(ok({"agents", "second.db", "--json"}), agents);
  EXPECT_EQ(records("second.db"), kept);
  // A restore puts the copy's records in place of the database's own.
  ok({"restore", "pg.db", "from-file.db", "--force"});
  EXPECT_EQ(records("pg.db"), kept);

  // The ids go on after the highest given on either side, the removed note 5's included.
  std::string next_file = ok({"add", "second.db", "server=new"});
  // Five notes were added to first.db and note 5 removed, so the highest id still present is 4. An
  // id counted from the notes present would be 5; getting 6 shows that the last id given travels
  // with the copies.
  std::string next_pg = ok({"add", "pg.db", "server=new"});
  EXPECT_EQ(next_file, "6\n");
  EXPECT_EQ(next_pg, "6\n");
}

TEST_F(PostgresAdminTest, EveryCommandWorksOnPostgresqlAsOnAFile) {
  make_farm("pg.db");
  make_farm("file.db");
  // Exported before the edits below, so both databases import the same lines describing the farm
  // as it was first made.
  dir_.write("lines.jsonl", ok({"export", "file.db"}));
  for (const std::string db : {"pg.db", "file.db"}) {
    ok({"set", db, "hub", "status=1", "stat_result=a", "stat_result=b"});
    ok({"unset", db, "Zed", "status"});
    ok({"agent", db, "(Recovery)", "--remove"});
    ok({"import", db, dir_.file("lines.jsonl")});
  }
  // Both databases went through the same commands in the same order, so the listings must agree
  // whatever import does with notes that are already there.
  EXPECT_EQ(ok({"show", "pg.db"}), ok({"show", "file.db"}));
  EXPECT_EQ(ok({"agents", "pg.db"}), ok({"agents", "file.db"}));
  EXPECT_EQ(ok({"show", "pg.db", "hub"}).find("stat_result"),
            ok({"show", "file.db", "hub"}).find("stat_result"));
}

TEST_F(PostgresAdminTest, InitMakesTheSchemaOnlyInAnEmptyDatabase) {
  ok({"init", "pg.db"});
  CommandResult again = admin({"init", "pg.db"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("pg.db"), std::string::npos) << again.err;
  // A database of other tables is neither made ours nor opened.
  sql("DROP TABLE agents, views, items, notes, pages, sentrel_meta, sentrel_commits, "
      "history_statistics, history_recent, history_raw, history_hourly, history_events");
  // The sequence is dropped by itself, since DROP TABLE takes along only sequences owned by a
  // dropped table's column.
  sql("DROP SEQUENCE note_ids");
  sql("CREATE TABLE payroll(x integer)");
  EXPECT_EQ(admin({"init", "pg.db"}).status, 1);
  CommandResult show = admin({"show", "pg.db"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("Notes"), std::string::npos) << show.err;
  // Only payroll is left, so neither the refused init nor show made a table. A table added to the
  // schema but not to the DROP TABLE list above would raise this count.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").text(0, 0), "1");
}

TEST_F(PostgresAdminTest, ADatabaseOfAnotherFormatIsRefusedUntouched) {
  ok({"init", "pg.db"});
  ok({"add", "pg.db", "server=mail1"});
  // Changes the recorded format directly, while the tables themselves stay as init made them.
  sql("UPDATE sentrel_meta SET value = '2' WHERE key = 'format'");
  CommandResult show = admin({"show", "pg.db"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("unknown format"), std::string::npos) << show.err;
  EXPECT_EQ(admin({"add", "pg.db", "server=mail2"}).status, 1);
  // Counted over SQL because the binary refuses to open the database. Still 1: the refused add
  // wrote nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM notes").text(0, 0), "1");
}

}  // namespace
