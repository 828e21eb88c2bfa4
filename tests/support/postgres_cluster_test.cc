// The tests' PostgreSQL pairs: a synchronous replica keeps what its primary acknowledged,
// and after the primary's loss and the replica's promotion a multi-host connection string
// reaches the new primary; a killed server starts again with its data.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace {

using testing_support::PostgresCluster;

// A libpq session of a test, failing the test when it cannot be made.
struct Session {
  explicit Session(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn) != CONNECTION_OK) error = PQerrorMessage(conn);
  }
  ~Session() { PQfinish(conn); }
  bool ok() const { return PQstatus(conn) == CONNECTION_OK; }
  // The first value of `sql`'s result; the error message, marked, when it fails.
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    std::string text;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0)
      text = PQgetvalue(result, 0, 0);
    else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      text = std::string("error: ") + PQresultErrorMessage(result);
    PQclear(result);
    return text;
  }
  PGconn* conn;
  std::string error;
};

TEST(PostgresPairTest, SynchronousReplicaKeepsAnAcknowledgedRowAfterThePrimaryIsLost) {
  PostgresCluster primary(PostgresCluster::Options{.tcp = false, .replication = true});
  std::unique_ptr<PostgresCluster> replica =
      primary.start_replica(PostgresCluster::Replication::kSynchronous);
  ASSERT_TRUE(replica->replica());
  EXPECT_NE(replica->directory(), primary.directory());
  EXPECT_NE(replica->port(), primary.port());
  EXPECT_EQ(primary.query("SELECT sync_state FROM pg_stat_replication"), "sync");
  EXPECT_EQ(primary.query("SHOW synchronous_commit"), "on");
  EXPECT_EQ(replica->query("SELECT pg_is_in_recovery()"), "t");

  // With both up, the string finds the primary even with the replica listed first.
  std::string pair = PostgresCluster::multi_host_conninfo({replica.get(), &primary});
  EXPECT_NE(pair.find("target_session_attrs=read-write"), std::string::npos);
  {
    Session session(pair);
    ASSERT_TRUE(session.ok()) << session.error;
    EXPECT_EQ(session.value("SHOW port"), std::to_string(primary.port()));
    EXPECT_EQ(session.value("CREATE TABLE edits (v text)"), "");
    // The commit returns once the replica has the row on its disk; the primary is lost
    // right after, before anything else could carry the row over.
    EXPECT_EQ(session.value("INSERT INTO edits VALUES ('acknowledged')"), "");
  }
  ASSERT_GT(primary.postmaster(), 0);
  primary.stop(PostgresCluster::StopMode::kKill);
  EXPECT_FALSE(primary.running());
  EXPECT_FALSE(std::filesystem::exists(primary.data_directory() + "/postmaster.pid"));

  replica->promote();
  EXPECT_FALSE(replica->replica());
  Session session(PostgresCluster::multi_host_conninfo({&primary, replica.get()}));
  ASSERT_TRUE(session.ok()) << session.error;
  EXPECT_EQ(session.value("SHOW port"), std::to_string(replica->port()));
  EXPECT_EQ(session.value("SELECT string_agg(v, ',') FROM edits"), "acknowledged");
  // The new primary takes writes at once: no synchronous standby of its own holds them up.
  EXPECT_EQ(session.value("INSERT INTO edits VALUES ('after')"), "");
  EXPECT_EQ(session.value("SELECT count(*) FROM edits"), "2");
}

TEST(PostgresPairTest, AsynchronousReplicaFollowsAndRefusesWrites) {
  PostgresCluster primary(PostgresCluster::Options{.tcp = false, .replication = true});
  std::unique_ptr<PostgresCluster> replica = primary.start_replica();
  EXPECT_EQ(primary.query("SELECT sync_state FROM pg_stat_replication"), "async");
  primary.query("CREATE TABLE edits (v text); INSERT INTO edits VALUES ('one')");
  EXPECT_TRUE(testing_support::wait_until([&] {
    return replica->query("SELECT count(*) FROM pg_tables WHERE tablename = 'edits'") == "1" &&
           replica->query("SELECT count(*) FROM edits") == "1";
  }));
  EXPECT_THROW(replica->query("INSERT INTO edits VALUES ('two')"), std::runtime_error);
  // A primary has nothing to promote; a cluster made without replication gives no replica.
  EXPECT_THROW(primary.promote(), std::logic_error);
  PostgresCluster plain;
  EXPECT_THROW(plain.start_replica(), std::logic_error);
}

TEST(PostgresPairTest, KilledServerStartsAgainWithWhatItCommitted) {
  PostgresCluster cluster(PostgresCluster::Options{.tcp = true, .replication = false});
  ASSERT_GT(cluster.port(), 0);
  {
    Session session(cluster.tcp_conninfo());
    ASSERT_TRUE(session.ok()) << session.error;
    EXPECT_EQ(session.value("SELECT inet_server_addr()::text"), "127.0.0.1/32");
    EXPECT_EQ(session.value("CREATE TABLE kept AS SELECT 1 AS v"), "");
  }
  for (PostgresCluster::StopMode mode :
       {PostgresCluster::StopMode::kKill, PostgresCluster::StopMode::kImmediate,
        PostgresCluster::StopMode::kFast}) {
    cluster.stop(mode);
    EXPECT_FALSE(Session(cluster.tcp_conninfo()).ok());
    cluster.start();
    EXPECT_EQ(cluster.query("SELECT sum(v) FROM kept"), "1");
  }
}

TEST(PostgresPairTest, PairIsGoneWhenItsOwnerIsKilled) {
  std::string line = testing_support::made_by_killed_owner([] {
    // Never destroyed: killed first.
    auto* primary = new PostgresCluster(PostgresCluster::Options{.tcp = true, .replication = true});
    PostgresCluster* replica =
        primary->start_replica(PostgresCluster::Replication::kSynchronous).release();
    return primary->directory() + " " + replica->directory();
  });
  size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the child made no pair";
  std::string primary = line.substr(0, space);
  std::string replica = line.substr(space + 1);
  EXPECT_TRUE(testing_support::wait_until([&] {
    return !std::filesystem::exists(primary) && !std::filesystem::exists(replica);
  }, 60000)) << primary << " " << replica;
}

}  // namespace
