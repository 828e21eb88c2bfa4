/*
 * Runs Connection and Transaction against a real PostgreSQL server and checks what a caller sees:
 * the rows, the error code thrown, its message, the SQLSTATE and the lines on standard error.
 * Failures are provoked from outside the connection under test, by a second session that locks a
 * row or ends a backend, by stopping the server, or by a signal to the backend process. The
 * connection's generation then tells a failed statement, which keeps it, from a lost connection,
 * which raises it at the next connect. Standard error is captured before the fault and read after
 * the recovery, so that each message can be counted over the whole episode.
 */
#include "notes/postgres/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "notes/postgres/test_database.h"
#include "platform/clock.h"
#include "support/testing.h"

namespace notes_postgres {
namespace {

using notes_error::kDatabaseBusy;
using notes_error::kDatabaseFailure;
using notes_error::kDatabaseReadOnly;
using notes_error::kDatabaseUnreachable;
using testing_support::PostgresCluster;

class ConnectionTest : public PostgresTest {};

// Counts overlapping matches too, since each search starts one character past the last hit: "aa"
// is found twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

TEST_F(ConnectionTest, EveryValueIsBoundNeverPastedIntoTheStatement) {
  Connection connection(options());
  connection.exec("CREATE TABLE t (id serial PRIMARY KEY, v text, n bigint)");
  // The empty string and nullopt stand side by side because they must come back as different
  // things, a cell that is not null and one that is.
  const std::vector<std::optional<std::string>> values = {
      "'); DROP TABLE t; --", "$1", "a\\b'c\"d", "line\nbreak\ttab", "", "ünïcödé", std::nullopt};
  for (const auto& value : values) {
    Param param = value ? Param(*value) : Param(nullptr);
    // The number is -(2^53 + 1), which a double cannot hold: a trip through floating point would
    // give back -9007199254740992 and fail the check below.
    connection.exec("INSERT INTO t (v, n) VALUES ($1, $2)", {param, -9007199254740993LL});
  }
  Result rows = connection.exec("SELECT v, n FROM t ORDER BY id");
  ASSERT_EQ(rows.rows(), static_cast<int>(values.size()));
  for (int i = 0; i < rows.rows(); ++i) {
    EXPECT_EQ(rows.is_null(i, 0), !values[i].has_value()) << i;
    if (values[i]) {
      EXPECT_EQ(rows.text(i, 0), *values[i]);
    }
    EXPECT_EQ(rows.integer(i, 1), -9007199254740993LL);
  }
  // A bool is sent as "true" and comes back as "t", PostgreSQL's own text form. The casts give the
  // server the parameter types, which it cannot infer from a bare SELECT.
  EXPECT_EQ(connection.exec("SELECT $1::boolean, $2::int", {true, 7}).text(0, 0), "t");
}

struct FailureCase {
  const char* name;
  std::vector<const char*> statements;  // the last one fails
  unsigned long code;
  const char* sqlstate;
};

TEST_F(ConnectionTest, FailuresAreNotesErrorsNamingTheDatabase) {
  const FailureCase cases[] = {
      {"syntax", {"SELEC 1"}, kDatabaseFailure, "42601"},
      {"unique",
       {"CREATE TEMP TABLE u (k int PRIMARY KEY)", "INSERT INTO u VALUES (1)",
        "INSERT INTO u VALUES (1)"},
       kDatabaseFailure, "23505"},
      {"read-only",
       {"BEGIN", "SET TRANSACTION READ ONLY", "CREATE TEMP TABLE r (k int)"},
       kDatabaseReadOnly, "25006"},
      {"statement time-out", {"SELECT pg_sleep(5)"}, kDatabaseBusy, "57014"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(options(300));
    // Runs all statements but the last as preparation. With a single statement 0 + 1 < 1 is false,
    // so nothing runs here.
    for (size_t i = 0; i + 1 < c.statements.size(); ++i) connection.exec(c.statements[i]);
    // Connections are made lazily, so a case without preparation would still have generation 0
    // here, and the comparison at the end would fail although nothing was lost.
    connection.connect();
    std::uint64_t generation = connection.generation();
    EXPECT_EQ(thrown_code([&] { connection.exec(c.statements.back()); }), c.code);
    EXPECT_EQ(connection.last_sqlstate(), c.sqlstate);
    std::string text = message(c.code);
    EXPECT_NE(text.find("monitor.db: "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("(SQLSTATE ") + c.sqlstate + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find(conninfo_), std::string::npos) << text;
    // A failed statement is no lost connection.
    connection.exec("ROLLBACK");
    EXPECT_EQ(connection.exec("SELECT 1").integer(0, 0), 1);
    // ROLLBACK outside a transaction is only a warning in PostgreSQL, so every case can run it; in
    // the read-only case it is what makes the session usable again.
    EXPECT_EQ(connection.generation(), generation);
  }
}

TEST_F(ConnectionTest, ALockHeldByAnotherSessionIsBusyPastTheTimeOut) {
  Connection holder(options());
  holder.exec("CREATE TABLE t (k int PRIMARY KEY, v int)");
  holder.exec("INSERT INTO t VALUES (1, 0)");
  Transaction locked(holder);
  locked.exec("SELECT v FROM t WHERE k = 1 FOR UPDATE");
  // The short bound also has to end well before the holder's 5 seconds, past which the server
  // would end the holder's idle transaction and release the row.
  Connection writer(options(300));
  EXPECT_EQ(thrown_code([&] { writer.exec("UPDATE t SET v = 1 WHERE k = 1"); }), kDatabaseBusy);
  // 55P03 is the lock time-out; a statement time-out would be 57014. Both are kDatabaseBusy, so
  // only the SQLSTATE shows that the lock wait was cut off first.
  EXPECT_EQ(writer.last_sqlstate(), "55P03");
  locked.commit();
  EXPECT_EQ(writer.exec("UPDATE t SET v = 1 WHERE k = 1").affected(), 1);
}

TEST_F(ConnectionTest, ACommitThatTheServerRollsBackIsAFailure) {
  Connection connection(options());
  connection.exec("CREATE TABLE t (k int PRIMARY KEY)");
  {
    Transaction transaction(connection);
    transaction.exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(thrown_code([&] { transaction.exec("INSERT INTO t VALUES (1)"); }),
              kDatabaseFailure);
    // The failure was caught and ignored: the commit must not pass for a success.
    EXPECT_EQ(thrown_code([&] { transaction.commit(); }), kDatabaseFailure);
    // PostgreSQL answers COMMIT in an aborted transaction with the tag ROLLBACK and no error, so
    // the failure has to be found from the tag.
    EXPECT_NE(message(kDatabaseFailure).find("rolled back"), std::string::npos);
  }
  {
    Transaction transaction(connection);
    transaction.exec("INSERT INTO t VALUES (2)");
    // Dropped without a commit: rolled back.
  }
  // Zero covers both blocks: key 1 went with the refused commit, key 2 with the destructor's
  // ROLLBACK.
  EXPECT_EQ(connection.exec("SELECT count(*) FROM t").integer(0, 0), 0);
  Transaction transaction(connection);
  transaction.exec("INSERT INTO t VALUES (3)");
  transaction.commit();
  EXPECT_EQ(connection.exec("SELECT k FROM t").integer(0, 0), 3);
}

TEST_F(ConnectionTest, AnUnreachableServerFailsAtOnceDuringTheBackoffAndIsSaidOnce) {
  testing_support::TempDir dir;
  ConnectionOptions unreachable = options();
  // A host that is a directory path means a Unix socket there. The directory holds none, so the
  // attempt fails at once and does not use up the time-out.
  unreachable.conninfo = "host=" + dir.path() + " port=7100 dbname=none";
  Connection connection(unreachable);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(thrown_code([&] { connection.connect(); }), kDatabaseUnreachable);
  std::int64_t start = platform::monotonic_ms();
  std::string first = message(kDatabaseUnreachable);
  EXPECT_EQ(thrown_code([&] { connection.exec("SELECT 1"); }), kDatabaseUnreachable);
  // Within the first backoff (100 ms) no attempt is made: the last failure is given again.
  if (platform::monotonic_ms() - start < 100) {
    // Checked only if under 100 ms have passed, because on a slow machine the statement may have
    // made a real attempt, whose message differs.
    EXPECT_NE(message(kDatabaseUnreachable).find("next try in"), std::string::npos);
  }
  // Past the backoff it tries again, and still says nothing new.
  for (std::int64_t until = start + 500; platform::monotonic_ms() < until;)
    EXPECT_EQ(thrown_code([&] { connection.exec("SELECT 1"); }), kDatabaseUnreachable);
  std::string said = ::testing::internal::GetCapturedStderr();
  // With waits of 100 and then 200 ms, new attempts fall at about 100 and 300 ms, so the 500 ms
  // loop covers real retries as well as refusals during the backoff.
  EXPECT_EQ(count(said, "monitor.db: cannot reach the database ("), 1) << said;
  EXPECT_EQ(first.find("dbname"), std::string::npos) << first;
  EXPECT_NE(first.find("monitor.db: "), std::string::npos) << first;
}

TEST_F(ConnectionTest, ALostConnectionIsSaidOnceAndMadeAgainAtTheNextStatement) {
  Connection connection(options());
  Connection admin(options());
  std::int64_t pid = connection.exec("SELECT pg_backend_pid()").integer(0, 0);
  std::uint64_t generation = connection.generation();
  ::testing::internal::CaptureStderr();
  admin.exec("SELECT pg_terminate_backend($1::int)", {pid});
  EXPECT_EQ(thrown_code([&] { connection.exec("SELECT 1"); }), kDatabaseUnreachable);
  EXPECT_FALSE(connection.connected());
  // One statement is enough: the loss itself starts no backoff, so the reconnect happens at once.
  EXPECT_EQ(connection.exec("SELECT 2").integer(0, 0), 2);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(connection.generation(), generation + 1);
  EXPECT_EQ(count(said, "monitor.db: connection to the database lost ("), 1) << said;
  EXPECT_EQ(count(said, "monitor.db: connected to the database again after "), 1) << said;
}

TEST_F(ConnectionTest, ATransactionEndsWithItsConnection) {
  Connection connection(options());
  Connection admin(options());
  connection.exec("CREATE TABLE t (k int)");
  std::int64_t pid = connection.exec("SELECT pg_backend_pid()").integer(0, 0);
  ::testing::internal::CaptureStderr();
  {
    Transaction transaction(connection);
    transaction.exec("INSERT INTO t VALUES (1)");
    admin.exec("SELECT pg_terminate_backend($1::int)", {pid});
    EXPECT_EQ(thrown_code([&] { transaction.exec("INSERT INTO t VALUES (2)"); }),
              kDatabaseUnreachable);
    // Never on a new connection outside the transaction.
    EXPECT_EQ(thrown_code([&] { transaction.exec("INSERT INTO t VALUES (3)"); }),
              kDatabaseUnreachable);
    // The commit fails too, so a caller that swallowed the earlier errors cannot take the work for
    // saved.
    EXPECT_EQ(thrown_code([&] { transaction.commit(); }), kDatabaseUnreachable);
  }
  ::testing::internal::GetCapturedStderr();
  // The table is empty because the first insert died with its backend and the later ones never
  // ran. With the Transaction gone, this statement is free to reconnect.
  EXPECT_EQ(connection.exec("SELECT count(*) FROM t").integer(0, 0), 0);
}

class ServerRestartTest : public ConnectionTest,
                          public ::testing::WithParamInterface<PostgresCluster::StopMode> {};

TEST_P(ServerRestartTest, IsWaitedOutAndSaidOnce) {
  Connection connection(options(1000));
  connection.exec("CREATE TABLE t (k int)");
  connection.exec("INSERT INTO t VALUES (1)");
  ::testing::internal::CaptureStderr();
  cluster().stop(GetParam());
  // The first round meets the loss, the later ones a server that is down. Those add no "cannot
  // reach" line, since the loss has already been said.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(thrown_code([&] { connection.exec("SELECT 1"); }), kDatabaseUnreachable);
  cluster().start();
  // Polls because the backoff may still be running when the server is back, and statements are
  // refused until it ends.
  EXPECT_TRUE(testing_support::wait_until([&] {
    return thrown_code([&] { connection.exec("SELECT 1"); }) == 0;
  }));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, "monitor.db: connection to the database lost ("), 1) << said;
  EXPECT_EQ(count(said, "monitor.db: cannot reach"), 0) << said;
  EXPECT_EQ(count(said, "monitor.db: connected to the database again after "), 1) << said;
  EXPECT_EQ(connection.exec("SELECT count(*) FROM t").integer(0, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerRestartTest,
                         ::testing::Values(PostgresCluster::StopMode::kFast,
                                           PostgresCluster::StopMode::kImmediate),
                         [](const auto& info) {
                           return info.param == PostgresCluster::StopMode::kFast ? "Fast"
                                                                                 : "Immediate";
                         });

TEST_F(ConnectionTest, AServerThatNeverAnswersIsDroppedAtTheClientsDeadline) {
  Connection connection(options(300));
  std::int64_t pid = connection.exec("SELECT pg_backend_pid()").integer(0, 0);
  // Its backend stopped, not even the server's own statement time-out can answer.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  ::testing::internal::CaptureStderr();
  std::int64_t start = platform::monotonic_ms();
  unsigned long code = thrown_code([&] { connection.exec("SELECT 1"); });
  std::int64_t took = platform::monotonic_ms() - start;
  // Resumes the backend before any check, so that no outcome leaves a stopped process behind in
  // the cluster.
  kill(static_cast<pid_t>(pid), SIGCONT);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kDatabaseUnreachable);
  // The client waits 1000 ms beyond the 300 ms bound, which lets the server's own time-out answer
  // first whenever the backend is able to.
  EXPECT_NE(message(kDatabaseUnreachable).find("no answer within 1300 ms"), std::string::npos);
  EXPECT_GE(took, 1300);
  EXPECT_LT(took, 10000);
  EXPECT_EQ(connection.exec("SELECT 1").integer(0, 0), 1);
}

TEST_F(ConnectionTest, AMultiHostStringFindsTheServerThatTakesWrites) {
  testing_support::TempDir nowhere;
  // Takes everything after the last "dbname=" (7 characters), so the database name has to be the
  // final item of the fixture's string.
  const std::string database = conninfo_.substr(conninfo_.rfind("dbname=") + 7);
  // The same two hosts as keywords and as a URI. The first directory has no server, so connecting
  // at all proves that the second host was tried.
  const std::string forms[] = {
      "host=" + nowhere.path() + "," + cluster().socket_directory() +
          " port=5432,5432 user=sentrel dbname=" + database + " target_session_attrs=read-write",
      "postgresql://sentrel@/" + database + "?host=" + nowhere.path() +
          "&host=" + cluster().socket_directory() + "&target_session_attrs=read-write",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ConnectionOptions multi = options();
    multi.conninfo = form;
    Connection connection(multi);
    EXPECT_EQ(connection.exec("SELECT current_database()").text(0, 0), database);
    EXPECT_EQ(connection.setting("target_session_attrs"), "read-write");
  }
}

TEST_F(ConnectionTest, KeepalivesAndTheUserTimeoutAreOursWhateverTheStringSays) {
  ConnectionOptions own = options();
  // Appended at the end because libpq lets the last setting of a repeated keyword win.
  own.conninfo += " keepalives=0 tcp_user_timeout=600000 application_name=mine";
  own.dead_path_ms = 4000;
  Connection connection(own);
  connection.connect();
  EXPECT_EQ(connection.setting("keepalives"), "1");
  // In milliseconds, straight from dead_path_ms, while keepalives_idle counts seconds.
  EXPECT_EQ(connection.setting("tcp_user_timeout"), "4000");
  EXPECT_EQ(connection.setting("keepalives_idle"), "1");
  EXPECT_EQ(connection.setting("application_name"), "mine");
  // This limit follows timeout_ms (5000, shown by the server as 5s) and not the 4000 of
  // dead_path_ms.
  EXPECT_EQ(connection.exec("SHOW idle_in_transaction_session_timeout").text(0, 0), "5s");
}

}  // namespace
}  // namespace notes_postgres
