#include "notes/local/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "notes/local/test_fixture.h"

namespace {

using notes_local::Checkpointer;

// The log's pages at 4 KiB pages: each frame is a page and its 24-byte header.
std::uintmax_t log_pages(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path + "-wal", error);
  return error ? 0 : size / (4096 + 24);
}

// Stores `count` changes of one document, one store each, and gives the largest size the
// log had after a store.
std::uintmax_t store_changes(LNDocument& doc, int count, const std::string& path) {
  std::uintmax_t largest = 0;
  for (int i = 0; i < count; ++i) {
    LNText value;
    read_text_item(doc, "server_response_ms", value);
    set_text(value, std::to_string(i), kSetTextFlags);
    store_document(doc, kNoOptions);
    largest = std::max(largest, log_pages(path));
  }
  return largest;
}

// The first value of item `name` of note `id` as another program reads the file.
std::string stored_text(const std::string& path, std::int64_t id, const char* name) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(raw, "SELECT first_text FROM items WHERE note_id = ? AND name = ?", -1,
                     &row, nullptr);
  sqlite3_bind_int64(row, 1, id);
  sqlite3_bind_text(row, 2, name, -1, SQLITE_STATIC);
  std::string text;
  if (sqlite3_step(row) == SQLITE_ROW)
    text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  sqlite3_finalize(row);
  sqlite3_close(raw);
  return text;
}

// Checkpoints run beside the monitor's stores; the log still starts again, so that it stays
// bounded however many stores follow one another, and every store is in the file.
TEST_F(NotesTest, TheLogStaysBoundedThroughStoreAfterStore) {
  FILE_STORE_ONLY();
  std::string path = dir_.file("monitor.db");
  std::int64_t id = add_server({{"server", "mail1"}, {"server_response_ms", ""}});
  LNDocument doc = open_note(id);
  std::uintmax_t largest = store_changes(doc, 3 * Checkpointer::kLogLimit, path);
  EXPECT_LE(largest, 2u * Checkpointer::kLogLimit + 16);
  EXPECT_EQ(stored_text(path, id, "server_response_ms"),
            std::to_string(3 * Checkpointer::kLogLimit - 1));
}

// A reader of an older moment (an administrator's long read) keeps the log from starting
// again: the stores go on all the same, and once it ends the log starts again.
TEST_F(NotesTest, AReaderOfAnOlderMomentHoldsTheLogBackButNoStore) {
  FILE_STORE_ONLY();
  std::string path = dir_.file("monitor.db");
  std::int64_t id = add_server({{"server", "mail1"}, {"server_response_ms", ""}});
  LNDocument doc = open_note(id);
  store_changes(doc, 10, path);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM items", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::uintmax_t held = store_changes(doc, 2 * Checkpointer::kLogLimit + 500, path);
  EXPECT_GT(held, 2u * Checkpointer::kLogLimit);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  store_changes(doc, 10, path);
  // The log holds only the stores since it started again (PRAGMA wal_checkpoint gives the
  // pages in the log second).
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(PASSIVE)", -1, &row, nullptr);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_LT(sqlite3_column_int(row, 1), 16);
  sqlite3_finalize(row);
  sqlite3_close(raw);
  EXPECT_EQ(stored_text(path, id, "server_response_ms"), "9");
}

void run_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
}

// A file moved over the path between the writer's open and the checkpoints' own: their
// connection must not take the writer's log and its index for the other file's, and so
// copy the writer's pages into the file moved there.
TEST(CheckpointerTest, AFileMovedOverThePathGetsNoneOfTheWritersLog) {
  testing_support::TempDir dir;
  std::string path = dir.file("monitor.db");
  std::string other = dir.file("copy.db");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &copy), SQLITE_OK);
  run_sql(copy, "PRAGMA journal_mode=WAL; CREATE TABLE kept(x); INSERT INTO kept VALUES(1)");
  sqlite3_close(copy);
  std::string before = dir.read("copy.db");

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  run_sql(writer,
          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE written(y); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
          "INSERT INTO written SELECT randomblob(2000) FROM n");
  platform::FileIdentity opened;
  ASSERT_TRUE(platform::file_identity(path, &opened));
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  std::filesystem::create_hard_link(path, other);  // the copy stays at hand
  { Checkpointer checkpointer(writer, path, opened); }
  // The writer goes on with its own log and index.
  run_sql(writer, "INSERT INTO written VALUES(1)");
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer, "SELECT count(*) FROM written", -1, &row, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(row, 0), 51);
  sqlite3_finalize(row);
  sqlite3_close(writer);
  EXPECT_TRUE(dir.read("copy.db") == before) << "the writer's pages went into the copy";
}

// A writer of its own, as the layer's is (WAL, synchronous=NORMAL, a busy time-out for the
// moments a checkpoint beside it holds a lock of the log's index), on one row that each commit
// writes again: every commit adds one page to the log.
class CheckpointerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer_), SQLITE_OK);
    sqlite3_busy_timeout(writer_, kBusyTimeoutMs);
    run_sql(writer_,
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE r(x); "
            "INSERT INTO r VALUES(randomblob(3000))");
    ASSERT_TRUE(platform::file_identity(path_, &identity_));
  }
  void TearDown() override { sqlite3_close(writer_); }

  void commit() { run_sql(writer_, "UPDATE r SET x = randomblob(3000)"); }

  static constexpr int kLimit = Checkpointer::kLogLimit;
  static constexpr int kBusyTimeoutMs = 60000;
  testing_support::TempDir dir_;
  std::string path_ = dir_.file("monitor.db");
  sqlite3* writer_ = nullptr;
  platform::FileIdentity identity_;
};

// The writer's own checkpoint at the log's limit is what lets the log start again while the
// checkpoints beside it cannot finish it (commits keep coming; here a reader holds them back
// until just before the limit).
TEST_F(CheckpointerWriterTest, AtItsLimitTheLogStartsAgain) {
  Checkpointer checkpointer(writer_, path_, identity_);
  ASSERT_TRUE(checkpointer.beside());
  std::atomic<bool> hold{false};
  checkpointer.run_before_each_checkpoint([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hold.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(reader, kBusyTimeoutMs);
  while (checkpointer.log_pages() != kLimit - 10) commit();
  run_sql(reader, "BEGIN; SELECT count(*) FROM r");
  while (checkpointer.log_pages() != kLimit - 1) commit();
  checkpointer.wait_until_idle();  // what is beside the writer has copied no more than the reader's
  run_sql(reader, "COMMIT");
  hold = true;  // a checkpoint asked for beside the writer from now on does not run
  commit();
  EXPECT_EQ(checkpointer.log_pages(), kLimit);
  commit();
  EXPECT_EQ(checkpointer.log_pages(), 1) << "the log did not start again at its limit";
  hold = false;
  sqlite3_close(reader);
}

// A checkpoint beside the writer that lasts (a slow disk): past twice the limit the writer
// waits for it, and the log grows no further.
TEST_F(CheckpointerWriterTest, PastTwiceTheLimitTheWriterWaitsForTheCheckpointBesideIt) {
  Checkpointer checkpointer(writer_, path_, identity_);
  ASSERT_TRUE(checkpointer.beside());
  std::atomic<int> pages{0};
  bool held = false;  // on the checkpointer's thread only
  checkpointer.run_before_each_checkpoint([&] {
    if (held) return;
    held = true;
    // The first one lasts until the writer waits for it, or until the log has gone well past
    // where the writer should have waited.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!checkpointer.writer_waits() && pages.load() < 2 * kLimit + 500 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  int largest = 0;
  for (int i = 0; i < 2 * kLimit + 1000; ++i) {
    commit();
    pages = checkpointer.log_pages();
    largest = std::max(largest, pages.load());
  }
  EXPECT_TRUE(held);
  EXPECT_LE(largest, 2 * kLimit);
  EXPECT_LT(checkpointer.log_pages(), kLimit) << "the log did not start again";
}

// Each time the log starts again (here the writer's checkpoint at the end of a cycle), the
// checkpoints beside it are asked for from its beginning again.
TEST_F(CheckpointerWriterTest, TheCheckpointsBesideTheWriterStartAgainWithTheLog) {
  Checkpointer checkpointer(writer_, path_, identity_);
  ASSERT_TRUE(checkpointer.beside());
  for (int round = 1; round <= 3; ++round) {
    while (checkpointer.log_pages() < Checkpointer::kPagesPerCheckpoint + 100) commit();
    checkpointer.wait_until_idle();
    EXPECT_GE(checkpointer.checkpoints_beside(), round);
    run_sql(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
    commit();
    ASSERT_EQ(checkpointer.log_pages(), 1);
  }
}

// A file moved over the path with its log after the checkpoints' connection was made: that
// connection has held the writer's log since its first read, so it copies the writer's pages,
// and only them, into the writer's file.
TEST_F(CheckpointerWriterTest, AFileMovedOverThePathLaterLeavesTheCheckpointsOnTheWritersLog) {
  std::string other = dir_.file("copy.db");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &copy), SQLITE_OK);
  run_sql(copy,
          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE kept(x); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO kept SELECT randomblob(3000) FROM n");
  std::filesystem::create_hard_link(path_, dir_.file("writer.db"));  // the writer's file
  {
    Checkpointer checkpointer(writer_, path_, identity_);
    ASSERT_TRUE(checkpointer.beside());
    ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    ASSERT_EQ(std::rename((other + "-wal").c_str(), (path_ + "-wal").c_str()), 0);
    while (checkpointer.log_pages() < Checkpointer::kPagesPerCheckpoint) commit();
    checkpointer.wait_until_idle();
    EXPECT_EQ(checkpointer.checkpoints_beside(), 1);
  }
  sqlite3_close(copy);
  sqlite3_close(writer_);  // its last pages go into its file
  writer_ = nullptr;
  sqlite3* kept = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.file("writer.db").c_str(), &kept, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(kept, "SELECT count(*) FROM r", -1, &row, nullptr), SQLITE_OK)
      << sqlite3_errmsg(kept);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(row, 0), 1);
  sqlite3_finalize(row);
  ASSERT_EQ(sqlite3_prepare_v2(kept, "PRAGMA integrity_check", -1, &row, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), "ok");
  sqlite3_finalize(row);
  sqlite3_close(kept);
}

}  // namespace
