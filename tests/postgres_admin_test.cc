// sentrel-admin on a database kept in PostgreSQL (notes.conf's [databases]): the real binary
// on the test process's own cluster, and a farm moved from a file to PostgreSQL and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "notes/postgres/connection.h"
#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace {

using testing_support::CommandResult;
using testing_support::run_command;
using testing_support::TempDir;

class PostgresAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    name = "a_" + name.substr(0, 50);
    auto& cluster = testing_support::PostgresCluster::shared();
    cluster.create_database(name);
    conninfo_ = cluster.conninfo(name);
    dir_.write("notes.conf", "[databases]\npg.db = " + conninfo_ + "\n");
  }

  CommandResult admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
    return run_command(arguments, "", {{"NOTES_DATA", dir_.path()}});
  }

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
    notes_postgres::Connection session(options);
    return session.exec(statement);
  }

  // A farm with every kind of item, two agents, and its highest note id removed (given all
  // the same: it never comes back).
  void make_farm(const std::string& db) {
    ok({"init", db});
    ok({"add", db, "server=mail1", "status=1", "last_check:datetime=2026-12-21T07:30:00.123Z",
        "response_ms:number=12.5", "stat_result=Users=42", "stat_result=Load=3"});
    ok({"add", db, "server=hub", "status=99", "note=caf\xc3\xa9 \"quoted\""});
    ok({"add", db, "server=Zed", "status="});
    ok({"add", db, "server=alpha"});
    std::string gone = ok({"add", db, "server=gone"});
    ok({"remove", db, gone.substr(0, gone.size() - 1)});
    ok({"agent", db, "(Server Alert)", "--", "/bin/echo", "a b", "$HOME"});
    ok({"agent", db, "(Recovery)", "--", "/bin/true"});
  }

  TempDir dir_;
  std::string conninfo_;
};

TEST_F(PostgresAdminTest, AFarmGoesFromAFileToPostgresqlAndBackByteEqual) {
  make_farm("first.db");
  std::string exported = ok({"export", "first.db"});
  std::string agents = ok({"agents", "first.db", "--json"});
  ASSERT_NE(exported, "");
  ok({"backup", "first.db", "from-file.db"});

  ok({"init", "pg.db"});
  ok({"restore", "pg.db", "from-file.db", "--force"});
  EXPECT_EQ(ok({"export", "pg.db"}), exported);
  EXPECT_EQ(ok({"agents", "pg.db", "--json"}), agents);
  EXPECT_EQ(ok({"show", "pg.db"}), ok({"show", "first.db"}));  // the view's order too
  ok({"check", "pg.db"});

  ok({"backup", "pg.db", "from-pg.db"});
  ok({"check", "from-pg.db"});
  ok({"init", "second.db"});
  ok({"restore", "second.db", "from-pg.db", "--force"});
  EXPECT_EQ(ok({"export", "second.db"}), exported);
  EXPECT_EQ(ok({"agents", "second.db", "--json"}), agents);

  // The ids go on after the highest given on either side, the removed note 5's included.
  std::string next_file = ok({"add", "second.db", "server=new"});
  std::string next_pg = ok({"add", "pg.db", "server=new"});
  EXPECT_EQ(next_file, "6\n");
  EXPECT_EQ(next_pg, "6\n");
}

TEST_F(PostgresAdminTest, EveryCommandWorksOnPostgresqlAsOnAFile) {
  make_farm("pg.db");
  make_farm("file.db");
  dir_.write("lines.jsonl", ok({"export", "file.db"}));
  for (const std::string db : {"pg.db", "file.db"}) {
    ok({"set", db, "hub", "status=1", "stat_result=a", "stat_result=b"});
    ok({"unset", db, "Zed", "status"});
    ok({"agent", db, "(Recovery)", "--remove"});
    ok({"import", db, dir_.file("lines.jsonl")});
  }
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
  sql("DROP SEQUENCE note_ids");
  sql("CREATE TABLE payroll(x integer)");
  EXPECT_EQ(admin({"init", "pg.db"}).status, 1);
  CommandResult show = admin({"show", "pg.db"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("Notes"), std::string::npos) << show.err;
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").text(0, 0), "1");
}

TEST_F(PostgresAdminTest, ADatabaseOfAnotherFormatIsRefusedUntouched) {
  ok({"init", "pg.db"});
  ok({"add", "pg.db", "server=mail1"});
  sql("UPDATE sentrel_meta SET value = '2' WHERE key = 'format'");
  CommandResult show = admin({"show", "pg.db"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("unknown format"), std::string::npos) << show.err;
  EXPECT_EQ(admin({"add", "pg.db", "server=mail2"}).status, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM notes").text(0, 0), "1");
}

}  // namespace
